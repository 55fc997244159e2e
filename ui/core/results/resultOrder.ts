// The order a sorted grid shows a result's rows in. The result itself stays as
// it came; a sort is a list of row indexes. Numbers sort as numbers (bigints
// exactly, beside plain numbers), texts by the user's locale, flags false
// before true, and NULLs last in either direction. Exact decimals (numeric,
// which comes as text so that no digit is lost) and money sort by value,
// digit by digit, with NaN above every number as the server puts it.
import type { ResultValue } from './resultDocument';

export type SortDirection = 'ascending' | 'descending';

// How a column's values compare: as they came (numbers, flags, texts), or as
// decimal texts (numeric) or amounts of money, which need the column's type.
export type SortKind = 'plain' | 'decimal' | 'money';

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

const MINUS = 45;
const ZERO = 48;

// numeric's special values in the server's order: -Infinity, the numbers,
// Infinity, NaN.
function decimalRank(text: string): number {
  if (text === 'NaN') return 3;
  if (text === 'Infinity') return 2;
  if (text === '-Infinity') return 0;
  return 1;
}

// Where a decimal text's digits begin past its sign and leading zeros, and
// where its integer part ends.
function integerPart(text: string, start: number): { first: number; point: number } {
  let first = start;
  while (text.charCodeAt(first) === ZERO) first += 1;
  const point = text.indexOf('.', first);
  return { first, point: point === -1 ? text.length : point };
}

// |a| against |b| for texts of digits with an optional point, without any
// conversion to a double: the longer integer part is larger, then digit by
// digit, missing fraction digits counting as zeros.
function compareMagnitudes(a: string, startA: number, b: string, startB: number): number {
  const intA = integerPart(a, startA);
  const intB = integerPart(b, startB);
  const lengthA = intA.point - intA.first;
  const lengthB = intB.point - intB.first;
  if (lengthA !== lengthB) return lengthA - lengthB;
  for (let i = 0; i < lengthA; i += 1) {
    const difference = a.charCodeAt(intA.first + i) - b.charCodeAt(intB.first + i);
    if (difference !== 0) return difference;
  }
  const fractionA = a.length - intA.point - 1;
  const fractionB = b.length - intB.point - 1;
  for (let i = 0; i < Math.max(fractionA, fractionB); i += 1) {
    const digitA = i < fractionA ? a.charCodeAt(intA.point + 1 + i) : ZERO;
    const digitB = i < fractionB ? b.charCodeAt(intB.point + 1 + i) : ZERO;
    if (digitA !== digitB) return digitA - digitB;
  }
  return 0;
}

const isZero = (text: string, start: number) => compareMagnitudes(text, start, '0', 0) === 0;

// Two decimal texts as the server writes numeric ("-12.50", "0.99", "NaN",
// "Infinity"), compared exactly at any number of digits. 1.5 and 1.50 are equal.
export function compareDecimalTexts(a: string, b: string): number {
  const rankA = decimalRank(a);
  const rankB = decimalRank(b);
  if (rankA !== rankB || rankA !== 1) return rankA - rankB;
  const negativeA = a.charCodeAt(0) === MINUS;
  const negativeB = b.charCodeAt(0) === MINUS;
  const startA = negativeA ? 1 : 0;
  const startB = negativeB ? 1 : 0;
  if (negativeA !== negativeB) {
    if (isZero(a, startA) && isZero(b, startB)) return 0;
    return negativeA ? -1 : 1;
  }
  const magnitude = compareMagnitudes(a, startA, b, startB);
  return negativeA ? -magnitude : magnitude;
}

// An amount of money as the server writes it in the session's locale
// ("$1,234.56", "-$0.50", "(€3,00)" where the locale puts negatives in
// parentheses) as a decimal text of its digits. All amounts of one result
// come from one session and so have the same number of fraction digits: the
// digits alone, as one whole number, order them exactly.
export function moneyDecimal(text: string): string {
  const digits = text.replace(/\D/g, '');
  const negative = text.includes('-') || text.includes('(');
  return (negative ? '-' : '') + (digits === '' ? '0' : digits);
}

const localeTexts = new Intl.Collator(undefined, { numeric: false });

type CompareText = (a: string, b: string) => number;

// What a row's value is compared by, and how two of those compare.
interface SortRule {
  key: (value: Exclude<ResultValue, null>) => ResultValue;
  compare: (a: ResultValue, b: ResultValue) => number;
}

function sortRule(kind: SortKind, compareText: CompareText): SortRule {
  switch (kind) {
    case 'decimal':
      return { key: (value) => String(value), compare: (a, b) => compareDecimalTexts(a as string, b as string) };
    case 'money':
      return {
        key: (value) => (typeof value === 'string' ? moneyDecimal(value) : String(value)),
        compare: (a, b) => compareDecimalTexts(a as string, b as string),
      };
    case 'plain':
      return { key: (value) => value, compare: (a, b) => compareValues(a, b, compareText) };
  }
}

// One column's rows in sorted order, kept as the rows arrive: the rows of each
// new batch are sorted among themselves and merged into the order so far, each
// found its place by a binary search. A result sorted while it comes in is
// thus never sorted whole again, and the rows already placed are never read
// again. Rows of equal values keep the order they came in, in both
// directions; NULLs come last.
export class IncrementalSort {
  private readonly rule: SortRule;
  private readonly sign: number;
  // The compared keys of the rows taken in so far (undefined for NULL).
  private readonly keys: (ResultValue | undefined)[] = [];
  // The rows of non-NULL values in order, and the NULL rows in row order.
  private sorted: Uint32Array = new Uint32Array(0);
  private nulls: number[] = [];
  private order: Uint32Array = new Uint32Array(0);

  constructor(
    direction: SortDirection,
    kind: SortKind = 'plain',
    compareText: CompareText = localeTexts.compare,
  ) {
    this.rule = sortRule(kind, compareText);
    this.sign = direction === 'ascending' ? 1 : -1;
  }

  // Rows taken in so far.
  get rowCount(): number {
    return this.keys.length;
  }

  // The order of rows 0…rowCount-1, taking in the rows from the last call's
  // end; `read` gives a row's value in the sorted column.
  extend(read: (row: number) => ResultValue | undefined, rowCount: number): Uint32Array {
    const from = this.keys.length;
    if (rowCount <= from) return this.order;
    const added: number[] = [];
    for (let row = from; row < rowCount; row += 1) {
      const value = read(row);
      if (value === null || value === undefined) {
        this.keys.push(undefined);
        this.nulls.push(row);
      } else {
        this.keys.push(this.rule.key(value));
        added.push(row);
      }
    }
    added.sort(this.compareRows);
    this.sorted = this.merged(added);
    const order = new Uint32Array(rowCount);
    order.set(this.sorted);
    order.set(this.nulls, this.sorted.length);
    this.order = order;
    return order;
  }

  private readonly compareRows = (a: number, b: number): number =>
    this.sign * this.rule.compare(this.keys[a] as ResultValue, this.keys[b] as ResultValue) || a - b;

  // The sorted rows with `added` (sorted) merged in: each added row goes
  // after every placed row that sorts before it, found by a binary search
  // that starts where the last one ended.
  private merged(added: readonly number[]): Uint32Array {
    const placed = this.sorted;
    if (added.length === 0) return placed;
    const result = new Uint32Array(placed.length + added.length);
    let taken = 0;
    let written = 0;
    for (const row of added) {
      let low = taken;
      let high = placed.length;
      while (low < high) {
        const middle = (low + high) >>> 1;
        if (this.compareRows(placed[middle] as number, row) < 0) low = middle + 1;
        else high = middle;
      }
      result.set(placed.subarray(taken, low), written);
      written += low - taken;
      taken = low;
      result[written] = row;
      written += 1;
    }
    result.set(placed.subarray(taken), written);
    return result;
  }
}

// Row indexes 0…rowCount-1 in the order of `values` (one column of the
// result). Rows of equal values keep the order they came in.
export function sortedOrder(
  values: readonly ResultValue[],
  rowCount: number,
  direction: SortDirection,
  compareText: CompareText = localeTexts.compare,
  kind: SortKind = 'plain',
): Uint32Array {
  return new IncrementalSort(direction, kind, compareText).extend((row) => values[row], rowCount);
}
