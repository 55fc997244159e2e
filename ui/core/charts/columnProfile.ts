// What each column of a result can be on a chart: a time (date, timestamp),
// a number, a text of labels, or nothing drawable. The column's PostgreSQL
// type decides when the worker names it; a value's shape alone never makes a
// text a time. Texts count their distinct values, up to the most a chart can
// label, since only texts with few values make bars or series.
import { PG_TYPE } from '../results/columnTypes';
import type { CellReader, ResultValue } from '../results/resultDocument';

export type ColumnKind = 'time' | 'number' | 'text' | 'other';

// The rows a chart reads: a QueryResult, or rows in a test.
export interface ChartSource {
  columns: readonly string[];
  types: readonly number[] | null;
  rowCount: number;
  value: CellReader;
}

export interface ColumnProfile {
  index: number;
  name: string;
  kind: ColumnKind;
  // Distinct non-NULL values of a text column, or null past DISTINCT_LIMIT
  // (and for other kinds).
  distinct: number | null;
}

// Texts with more distinct values than this are names or ids, not labels.
export const DISTINCT_LIMIT = 1000;
// Series beyond this many are a tangle no legend can tell apart.
export const SERIES_LIMIT = 12;

const NUMBER_TYPES: ReadonlySet<number> = new Set([
  PG_TYPE.int8,
  21, // int2
  23, // int4
  26, // oid
  700, // float4
  701, // float8
  PG_TYPE.numeric,
]);
const TIME_TYPES: ReadonlySet<number> = new Set([PG_TYPE.date, PG_TYPE.timestamp, PG_TYPE.timestamptz]);
const TEXT_TYPES: ReadonlySet<number> = new Set([
  16, // bool
  18, // char
  19, // name
  25, // text
  1042, // bpchar
  1043, // varchar
]);
// Types with an id of their own in every database; any other id (above this)
// is one the database made, such as an enum, and is judged by its values.
const FIRST_USER_TYPE = 16384;

function kindOfValues(values: Iterable<ResultValue | undefined>): ColumnKind {
  let kind: ColumnKind | null = null;
  for (const value of values) {
    if (value === null || value === undefined) continue;
    const own: ColumnKind = typeof value === 'number' || typeof value === 'bigint' ? 'number' : typeof value === 'string' ? 'text' : 'other';
    if (kind !== null && kind !== own) return 'other';
    kind = own;
  }
  return kind ?? 'other';
}

function* columnValues(source: ChartSource, column: number): Generator<ResultValue | undefined> {
  for (let row = 0; row < source.rowCount; row += 1) yield source.value(row, column);
}

export function columnKind(source: ChartSource, column: number): ColumnKind {
  const type = source.types?.[column];
  if (type !== undefined) {
    if (NUMBER_TYPES.has(type)) return 'number';
    if (TIME_TYPES.has(type)) return 'time';
    if (TEXT_TYPES.has(type)) return 'text';
    if (type < FIRST_USER_TYPE) return 'other';
  }
  // Without its type a column of numbers is one (the worker sends numbers as
  // numbers), and a column of texts is labels, never times.
  return kindOfValues(columnValues(source, column));
}

function distinctTexts(source: ChartSource, column: number): number | null {
  const seen = new Set<ResultValue>();
  for (let row = 0; row < source.rowCount; row += 1) {
    const value = source.value(row, column);
    if (value === null || value === undefined) continue;
    seen.add(value);
    if (seen.size > DISTINCT_LIMIT) return null;
  }
  return seen.size;
}

export function profileColumns(source: ChartSource): ColumnProfile[] {
  return source.columns.map((name, index) => {
    const kind = columnKind(source, index);
    return { index, name, kind, distinct: kind === 'text' ? distinctTexts(source, index) : null };
  });
}

export const isLabels = (profile: ColumnProfile): boolean => profile.kind === 'text' && profile.distinct !== null;
export const isSeries = (profile: ColumnProfile): boolean =>
  profile.kind === 'text' && profile.distinct !== null && profile.distinct <= SERIES_LIMIT;

// A value as a number to draw: bigints and exact decimals (numeric comes as
// text) to the nearest double; the exact value stays in the result for the
// tooltip. Null for NULL and for what no axis holds (NaN, Infinity).
export function drawnNumber(value: ResultValue | undefined): number | null {
  let drawn: number;
  if (typeof value === 'number') drawn = value;
  else if (typeof value === 'bigint') drawn = Number(value);
  else if (typeof value === 'string' && startsLikeANumber(value)) drawn = Number(value);
  else return null;
  return Number.isFinite(drawn) ? drawn : null;
}

// Number() reads a decimal text quickly and exactly as a double; what it
// would also take but a decimal is not (an empty text, "0x1f", " 1") is
// turned away first by its first and last characters. A regular expression
// over every value costs more than the conversion itself on a million rows.
function startsLikeANumber(text: string): boolean {
  const first = text.charCodeAt(0);
  const last = text.charCodeAt(text.length - 1);
  const isDigit = (code: number) => code >= 48 && code <= 57;
  if (!isDigit(last) && last !== 46) return false;
  if (isDigit(first)) return text.length < 2 || (text.charCodeAt(1) !== 120 && text.charCodeAt(1) !== 98 && text.charCodeAt(1) !== 111);
  return first === 45 || first === 43 || first === 46;
}

// Dates and times as the server writes them (the page turns the worker's
// forms back into those): "2024-03-01", "2024-03-01 12:30:00.5",
// "2024-03-01 12:30:00+05:30". Times without a zone are read as UTC and drawn
// on a UTC axis, so they show as written. Years BC and infinity are not drawn.
const SERVER_TIME = /^(\d{4,})-(\d\d)-(\d\d)(?: (\d\d):(\d\d):(\d\d(?:\.\d+)?)([+-]\d\d(?::\d\d){0,2})?)?$/;

// The same text in the ISO form Date.parse reads natively, for the common
// cases: a 4-digit year, and an offset of hours or hours and minutes.
function isoForm(value: string): string | null {
  if (value.length === 10) return `${value}T00:00:00Z`;
  if (value.length < 19 || value.charCodeAt(10) !== 32) return null;
  const time = `${value.slice(0, 10)}T${value.slice(11)}`;
  const sign = Math.max(time.lastIndexOf('+'), time.lastIndexOf('-'));
  if (sign <= 10) return `${time}Z`;
  const offset = time.length - sign;
  if (offset === 3) return `${time}:00`;
  return offset === 6 ? time : null;
}

export function drawnTime(value: ResultValue | undefined): number | null {
  if (typeof value !== 'string') return null;
  const iso = isoForm(value);
  if (iso !== null) {
    const parsed = Date.parse(iso);
    if (!Number.isNaN(parsed)) return parsed;
  }
  const match = SERVER_TIME.exec(value);
  if (!match) return null;
  const [, year, month, day, hour = '0', minute = '0', second = '0', offset] = match as unknown as string[];
  const date = new Date(Date.UTC(2000, Number(month) - 1, Number(day), Number(hour), Number(minute)));
  // Date.UTC reads years below 100 as 19xx.
  date.setUTCFullYear(Number(year));
  let time = date.getTime() + Number(second) * 1000;
  if (offset !== undefined) {
    const [hours = 0, minutes = 0, seconds = 0] = offset.slice(1).split(':').map(Number);
    const sign = offset.startsWith('-') ? -1 : 1;
    time -= sign * ((hours * 60 + minutes) * 60 + seconds) * 1000;
  }
  return Number.isFinite(time) ? time : null;
}
