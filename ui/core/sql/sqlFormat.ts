// Formatting SQL with sql-formatter in its PostgreSQL dialect, and the proof
// that it changed nothing but the blanks: the tokens before and after, as the
// editor's PostgreSQL grammar reads them, must be the same. A formatting that
// would change one (a comment swallowing a token, a string touched) is refused.
// The formatter loads on first use: most sessions never format; the grammar
// comes with the editor's code.

export type FormatOutcome = { ok: true; text: string } | { ok: false; reason: string };

function sameTokens(before: string[], after: string[]): boolean {
  return before.length === after.length && before.every((token, index) => token === after[index]);
}

export async function formatSql(text: string): Promise<FormatOutcome> {
  if (text.trim() === '') return { ok: true, text };
  // Each awaited as it is destructured, which lets the build leave out what is not used.
  const { formatDialect, postgresql } = await import('sql-formatter');
  const { sqlTokens } = await import('./sqlGrammar');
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
