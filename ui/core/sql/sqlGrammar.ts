// A SQL text as the editor's PostgreSQL grammar reads it: its statements and
// its tokens. The grammar's tokenizer knows PostgreSQL's strings (E'' escapes
// included), dollar quotes, nested block comments and quoted names, so a
// semicolon inside any of them splits nothing. It answers at once on every
// cursor move, where a run of the worker's parser would cost a process per
// pause in typing; the server still parses whatever runs.
//
// The grammar is part of the editor's code, which loads beside the first
// frame: what needs it imports this module, and the rest of the page reads
// statements through `statements.ts`, which does not.
import { PostgreSQL } from '@codemirror/lang-sql';
import type { Tree } from '@lezer/common';
import type { StatementRange } from './statements';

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

// The text's tokens without the blanks between them; a line comment keeps no
// trailing blanks, which a formatter may drop.
export function sqlTokens(text: string): string[] {
  const tokens: string[] = [];
  const cursor = PostgreSQL.language.parser.parse(text).cursor();
  do {
    if (cursor.node.firstChild !== null) continue;
    const token = text.slice(cursor.from, cursor.to);
    if (token.trim() !== '') tokens.push(cursor.name === 'LineComment' ? token.trimEnd() : token);
  } while (cursor.next());
  return tokens;
}
