// Formatting SQL with sql-formatter in its PostgreSQL dialect, and the proof
// that it changed nothing but the blanks: the tokens before and after, as the
// editor's PostgreSQL grammar reads them, must be the same. A formatting that
// would change one (a comment swallowing a token, a string touched) is refused.
// The formatter loads on first use: most sessions never format.
import { PostgreSQL } from '@codemirror/lang-sql';

export type FormatOutcome = { ok: true; text: string } | { ok: false; reason: string };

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

function sameTokens(before: string[], after: string[]): boolean {
  return before.length === after.length && before.every((token, index) => token === after[index]);
}

export async function formatSql(text: string): Promise<FormatOutcome> {
  if (text.trim() === '') return { ok: true, text };
  const { formatDialect, postgresql } = await import('sql-formatter');
  let formatted: string;
  try {
    formatted = formatDialect(text, { dialect: postgresql, tabWidth: 2, keywordCase: 'preserve', linesBetweenQueries: 1 });
  } catch (error) {
    const why = error instanceof Error ? error.message.split('\n')[0] : String(error);
    return { ok: false, reason: `The SQL could not be formatted: ${why}` };
  }
  if (!sameTokens(sqlTokens(text), sqlTokens(formatted))) {
    return { ok: false, reason: 'The SQL was left as it is: formatting would have changed more than its layout.' };
  }
  // A text that ended with a line break keeps it.
  return { ok: true, text: text.endsWith('\n') && !formatted.endsWith('\n') ? `${formatted}\n` : formatted };
}
