// A large result as the worker writes it (the line form), built in the page
// so that tests and the benchmark need not ship megabytes through the driver.

export const WIDE_COLUMNS = [
  'id',
  'account_id',
  'customer',
  'email',
  'active',
  'score',
  'created_at',
  'shipped_at',
  'quantity',
  'note',
  'ledger_total',
  'status',
] as const;

const STATUSES = ['"pending"', '"paid"', '"shipped"', '"cancelled"', '"refunded"'];
const NOTES = ['"call before delivery"', '"gift wrap, no invoice in the parcel"', '"leave at the back door\\nring twice"', 'null'];

function timestamp(index: number): string {
  const date = new Date(Date.UTC(2021, 0, 1) + index * 37_000_000);
  return `"${date.toISOString().replace('T', ' ').replace('Z', '+00')}"`;
}

// Twelve columns of mixed kinds: integers, bigints beyond 2^53, texts,
// flags, decimals, timestamps as text and nulls.
function rowValues(index: number): string[] {
  return [
    String(index + 1),
    `"${(9_007_199_254_740_993n + BigInt(index) * 7919n).toString()}"`,
    `"Customer ${index + 1}"`,
    `"customer.${index + 1}@example.com"`,
    index % 3 === 0 ? 'false' : 'true',
    (((index * 37) % 1000) / 8).toString(),
    timestamp(index),
    index % 5 === 0 ? 'null' : timestamp(index + 11),
    String((index * 13) % 250),
    NOTES[index % NOTES.length] ?? 'null',
    `"${(12_345_678_901_234_567_890n + BigInt(index)).toString()}"`,
    STATUSES[index % STATUSES.length] ?? 'null',
  ];
}

// The head, the rows in batches as the worker cuts them (a first screenful,
// then larger ones), and the last line. The two bigint columns come as digits.
export function wideResultLines(rowCount: number): string[] {
  const lines = [JSON.stringify({ columns: WIDE_COLUMNS, bigints: [1, 10] })];
  const emptyBatch = () => WIDE_COLUMNS.map((): string[] => []);
  let batch = emptyBatch();
  let count = 0;
  let size = 100;
  for (let index = 0; index < rowCount; index += 1) {
    rowValues(index).forEach((value, column) => batch[column]?.push(value));
    count += 1;
    if (count === size || index === rowCount - 1) {
      lines.push(`{"count":${count},"values":[${batch.map((values) => `[${values.join(',')}]`).join(',')}]}`);
      batch = emptyBatch();
      count = 0;
      size = Math.min(size * 4, 25_600);
    }
  }
  lines.push('{"error":null,"cut":false,"command":null}');
  return lines;
}
