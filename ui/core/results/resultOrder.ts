// The order a sorted grid shows a result's rows in. The result itself stays as
// it came; a sort is a list of row indexes. Numbers sort as numbers (bigints
// exactly, beside plain numbers), texts by the user's locale, flags false
// before true, and NULLs last in either direction.
import type { ResultValue } from './resultDocument';

export type SortDirection = 'ascending' | 'descending';

export interface SortKey {
  column: number;
  direction: SortDirection;
}

// A click on a column's header: ascending, then descending, then the order
// the rows came in. Another column starts again at ascending.
export function nextSort(current: SortKey | null, column: number): SortKey | null {
  if (current === null || current.column !== column) return { column, direction: 'ascending' };
  return current.direction === 'ascending' ? { column, direction: 'descending' } : null;
}

// Kinds in the order they sort in when one column holds several (a float
// column's NaN comes as text): numbers, flags, texts; NULL is handled apart.
function kindRank(value: Exclude<ResultValue, null>): number {
  switch (typeof value) {
    case 'number':
    case 'bigint':
      return 0;
    case 'boolean':
      return 1;
    default:
      return 2;
  }
}

export function compareValues(a: ResultValue, b: ResultValue, compareText: (a: string, b: string) => number): number {
  const rankA = kindRank(a as Exclude<ResultValue, null>);
  const rankB = kindRank(b as Exclude<ResultValue, null>);
  if (rankA !== rankB) return rankA - rankB;
  if (typeof a === 'string') return compareText(a, b as string);
  // Numbers and bigints compare exactly with each other; so do flags.
  return (a as number) < (b as number) ? -1 : (a as number) > (b as number) ? 1 : 0;
}

const localeTexts = new Intl.Collator(undefined, { numeric: false });

// Row indexes 0…rowCount-1 in the order of `values` (one column of the
// result). Rows of equal values keep the order they came in.
export function sortedOrder(
  values: readonly ResultValue[],
  rowCount: number,
  direction: SortDirection,
  compareText: (a: string, b: string) => number = localeTexts.compare,
): Uint32Array {
  const order = new Uint32Array(rowCount);
  let filled = 0;
  const nulls: number[] = [];
  for (let row = 0; row < rowCount; row += 1) {
    if (values[row] === null || values[row] === undefined) nulls.push(row);
    else order[filled++] = row;
  }
  const sign = direction === 'ascending' ? 1 : -1;
  order
    .subarray(0, filled)
    .sort((a, b) => sign * compareValues(values[a] as ResultValue, values[b] as ResultValue, compareText) || a - b);
  order.set(nulls, filled);
  return order;
}
