// Which part of a SQL text Ctrl+Return runs, and the line that says what ran,
// given the text's statements (read by the grammar in `sqlGrammar.ts`). Plain
// text work: the workspace uses it before the editor's code has loaded.

export interface StatementRange {
  // Characters of the text: the statement from its first token to its end,
  // its semicolon included when it has one.
  from: number;
  to: number;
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
