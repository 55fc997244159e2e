// A result as the worker writes it in the line form, for tests: the columns
// line (none when `columns` is null), one batch of rows (column by column),
// and the last line.
// Bigint values go out as digit texts, with their columns listed.
import type { ResultEnd } from '../results/resultDocument';

export function resultLines(columns: string[] | null, rows: unknown[][] = [], end: Partial<ResultEnd> = {}): string[] {
  const lines: string[] = [];
  if (columns !== null) {
    const bigints = columns.flatMap((_, index) => (rows.some((row) => typeof row[index] === 'bigint') ? [index] : []));
    lines.push(JSON.stringify({ columns, bigints }));
    const values = columns.map((_, index) =>
      rows.map((row) => (typeof row[index] === 'bigint' ? (row[index] as bigint).toString() : row[index])),
    );
    if (rows.length > 0) lines.push(JSON.stringify({ count: rows.length, values }));
  }
  lines.push(JSON.stringify({ error: null, cut: false, command: null, ...end }));
  return lines;
}
