// The planner's estimates in words a user reads at a glance.

const SCALES: ReadonlyArray<[number, string]> = [
  [1e15, 'quadrillion'],
  [1e12, 'trillion'],
  [1e9, 'billion'],
  [1e6, 'million'],
];

// Two significant digits are all an estimate can claim.
function roughly(value: number): number {
  if (value < 100) return Math.round(value);
  const magnitude = 10 ** (Math.floor(Math.log10(value)) - 1);
  return Math.round(value / magnitude) * magnitude;
}

// 1200000 -> "1.2 million", 43e9 -> "43 billion", 12345 -> "12,000".
export function countInWords(value: number): string {
  const rounded = roughly(Math.max(0, value));
  for (const [scale, name] of SCALES) {
    if (rounded >= scale) {
      const inScale = rounded / scale;
      const digits = inScale < 10 ? Math.round(inScale * 10) / 10 : Math.round(inScale);
      return `${digits.toLocaleString('en-US')} ${name}`;
    }
  }
  return rounded.toLocaleString('en-US');
}

// Where an estimate means a run the user will wait for: a billion rows, or a
// cost (in the planner's units, about one per page read) of ten million.
export const LONG_RUN_ROWS = 1e9;
export const LONG_RUN_COST = 1e7;

// "about 1.2 million rows", "about 43 billion rows — a long run".
export function rowsInWords(rows: number, cost: number | null = null): string {
  const rounded = roughly(Math.max(0, rows));
  const count = rounded === 0 ? 'no rows' : rounded === 1 ? 'about 1 row' : `about ${countInWords(rows)} rows`;
  return rows >= LONG_RUN_ROWS || (cost !== null && cost >= LONG_RUN_COST) ? `${count} — a long run` : count;
}
