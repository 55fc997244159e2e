// A result as the worker writes it in the line form, for tests: the columns
// line (none when `columns` is null), one batch of rows, and the last line.
// Bigint values go out as digit texts, with their columns listed.
import type { ResultEnd } from '../resultDocument';

export function resultLines(columns: string[] | null, rows: unknown[][] = [], end: Partial<ResultEnd> = {}): string[] {
  const lines: string[] = [];
  if (columns !== null) {
    const bigints = columns.flatMap((_, index) => (rows.some((row) => typeof row[index] === 'bigint') ? [index] : []));
    lines.push(JSON.stringify({ columns, bigints }));
    const encoded = rows.map((row) => row.map((value) => (typeof value === 'bigint' ? value.toString() : value)));
    if (rows.length > 0) lines.push(JSON.stringify({ rows: encoded }));
  }
  lines.push(JSON.stringify({ error: null, cut: false, command: null, ...end }));
  return lines;
}
