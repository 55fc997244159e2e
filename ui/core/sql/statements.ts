// The statements of a SQL text as the editor's PostgreSQL grammar reads them,
// and which part of the text Ctrl+Return runs. The grammar's tokenizer knows
// PostgreSQL's strings (E'' escapes included), dollar quotes, nested block
// comments and quoted names, so a semicolon inside any of them splits nothing.
// It answers at once on every cursor move, where a run of the worker's parser
// would cost a process per pause in typing; the server still parses whatever
// runs.
import { PostgreSQL } from '@codemirror/lang-sql';
import type { Tree } from '@lezer/common';

export interface StatementRange {
  // Characters of the text: the statement from its first token to its end,
  // its semicolon included when it has one.
  from: number;
  to: number;
}

// The statements of an already parsed text; comments and blanks between
// statements belong to none, and a lone semicolon runs nothing.
export function statementsOfTree(tree: Tree, text: string): StatementRange[] {
  const ranges: StatementRange[] = [];
  const cursor = tree.cursor();
  if (!cursor.firstChild()) return ranges;
  do {
    if (cursor.name !== 'Statement' || cursor.node.firstChild?.name === ';') continue;
    let from = cursor.from;
    let to = cursor.to;
    while (from < to && /\s/.test(text[from]!)) from += 1;
    while (to > from && /\s/.test(text[to - 1]!)) to -= 1;
    if (to > from) ranges.push({ from, to });
  } while (cursor.nextSibling());
  return ranges;
}

export function statementRanges(text: string): StatementRange[] {
  return statementsOfTree(PostgreSQL.language.parser.parse(text), text);
}

// The statement the cursor stands in: inside it, or just after its end.
export function statementAt(ranges: readonly StatementRange[], position: number): { index: number; range: StatementRange } | null {
  const index = ranges.findIndex((range) => position >= range.from && position <= range.to);
  return index < 0 ? null : { index, range: ranges[index]! };
}

export type RunScope =
  | { kind: 'selection' }
  | { kind: 'statement'; index: number; count: number; line: number }
  | { kind: 'whole' }
  // A table's first rows asked for from the schema browser, run read-only.
  | { kind: 'preview'; table: string };

export interface RunTarget {
  sql: string;
  scope: RunScope;
  from: number;
  to: number;
}

// What Ctrl+Return runs: the selection if there is one, else the statement
// under the cursor, else the whole text.
export function runTarget(
  text: string,
  selection: { from: number; to: number },
  ranges: readonly StatementRange[],
): RunTarget {
  if (selection.to > selection.from && text.slice(selection.from, selection.to).trim() !== '') {
    return { sql: text.slice(selection.from, selection.to), scope: { kind: 'selection' }, ...selection };
  }
  const at = ranges.length > 1 ? statementAt(ranges, selection.from) : null;
  if (at !== null) {
    const line = text.slice(0, at.range.from).split('\n').length;
    return {
      sql: text.slice(at.range.from, at.range.to),
      scope: { kind: 'statement', index: at.index, count: ranges.length, line },
      ...at.range,
    };
  }
  return { sql: text, scope: { kind: 'whole' }, from: 0, to: text.length };
}

// The short line that says what a run ran.
export function runScopeText(scope: RunScope): string {
  if (scope.kind === 'selection') return 'Ran the selection';
  if (scope.kind === 'statement') return `Ran statement ${scope.index + 1} of ${scope.count} (line ${scope.line})`;
  if (scope.kind === 'preview') return `Ran a preview of ${scope.table}, read-only`;
  return 'Ran the whole text';
}
