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
  // A column's values in row order, where the source keeps them so: a
  // million rows are then read from one array, not a call per cell.
  column?: (index: number) => ArrayLike<ResultValue | undefined>;
}

// A column's values in row order (at least `rowCount` of them).
export function columnValuesOf(source: ChartSource, column: number): ArrayLike<ResultValue | undefined> {
  const kept = source.column?.(column);
  if (kept !== undefined && kept.length >= source.rowCount) return kept;
  return Array.from({ length: source.rowCount }, (_, row) => source.value(row, column));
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

function kindOfValues(values: ArrayLike<ResultValue | undefined>, rowCount: number): ColumnKind {
  let kind: ColumnKind | null = null;
  for (let row = 0; row < rowCount; row += 1) {
    const value = values[row];
    if (value === null || value === undefined) continue;
    const own: ColumnKind = typeof value === 'number' || typeof value === 'bigint' ? 'number' : typeof value === 'string' ? 'text' : 'other';
    if (kind !== null && kind !== own) return 'other';
    kind = own;
  }
  return kind ?? 'other';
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
  return kindOfValues(columnValuesOf(source, column), source.rowCount);
}

function distinctTexts(source: ChartSource, column: number): number | null {
  const seen = new Set<ResultValue>();
  const values = columnValuesOf(source, column);
  for (let row = 0; row < source.rowCount; row += 1) {
    const value = values[row];
    if (value === null || value === undefined) continue;
    seen.add(value);
    if (seen.size > DISTINCT_LIMIT) return null;
  }
  return seen.size;
}

// A source's profiles are read once: switching to its chart again, or a
// new choice of columns, finds them ready.
const profilesRead = new WeakMap<ChartSource, ColumnProfile[]>();

export function profileColumns(source: ChartSource): ColumnProfile[] {
  let profiles = profilesRead.get(source);
  if (profiles === undefined) profilesRead.set(source, (profiles = readProfiles(source)));
  return profiles;
}

function readProfiles(source: ChartSource): ColumnProfile[] {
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
  const read = commonTime(value);
  if (read !== undefined) return read;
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

// The server's usual forms read digit by digit, with no text made on the way:
// a 4-digit year, seconds with or without a fraction (to the millisecond,
// cut as Date.parse cuts it), and a zone of hours or hours and minutes.
// Undefined for anything else, which the general reading above takes.
function commonTime(text: string): number | undefined {
  const length = text.length;
  if (length !== 10 && (length < 19 || text.charCodeAt(10) !== 32)) return undefined;
  if (text.charCodeAt(4) !== 45 || text.charCodeAt(7) !== 45) return undefined;
  const century = twoDigits(text, 0);
  const yearOfCentury = twoDigits(text, 2);
  const month = twoDigits(text, 5);
  const day = twoDigits(text, 8);
  if (century < 0 || yearOfCentury < 0 || month < 1 || month > 12 || day < 1 || day > 31) return undefined;
  let time = daysFromCivil(century * 100 + yearOfCentury, month, day) * 86_400_000;
  if (length === 10) return time;
  if (text.charCodeAt(13) !== 58 || text.charCodeAt(16) !== 58) return undefined;
  const hour = twoDigits(text, 11);
  const minute = twoDigits(text, 14);
  const second = twoDigits(text, 17);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return undefined;
  time += ((hour * 60 + minute) * 60 + second) * 1000;
  let at = 19;
  if (text.charCodeAt(at) === 46) {
    at += 1;
    let milliseconds = 0;
    let scale = 100;
    for (let digit = text.charCodeAt(at) - 48; digit >= 0 && digit <= 9; digit = text.charCodeAt(at) - 48) {
      milliseconds += digit * scale;
      scale /= 10;
      at += 1;
    }
    if (scale === 100) return undefined;
    // Digits past the millisecond are cut, as Date.parse cuts them.
    time += Math.floor(milliseconds);
  }
  if (at === length) return time;
  const sign = text.charCodeAt(at) === 45 ? -1 : text.charCodeAt(at) === 43 ? 1 : 0;
  const offsetHours = twoDigits(text, at + 1);
  if (sign === 0 || offsetHours < 0) return undefined;
  let offsetMinutes = 0;
  if (length === at + 6 && text.charCodeAt(at + 3) === 58) offsetMinutes = twoDigits(text, at + 4);
  else if (length !== at + 3) return undefined;
  if (offsetMinutes < 0 || offsetMinutes > 59) return undefined;
  return time - sign * (offsetHours * 60 + offsetMinutes) * 60_000;
}

// The number of the two digits at `at`, or -1 if either is not a digit (or
// past the end, where charCodeAt gives NaN).
function twoDigits(text: string, at: number): number {
  const tens = text.charCodeAt(at) - 48;
  const ones = text.charCodeAt(at + 1) - 48;
  return tens >= 0 && tens <= 9 && ones >= 0 && ones <= 9 ? tens * 10 + ones : -1;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, as
// Date.UTC counts them (a day past the month's end runs into the next).
function daysFromCivil(year: number, month: number, day: number): number {
  const shifted = month <= 2 ? year - 1 : year;
  const era = Math.floor(shifted / 400);
  const yearOfEra = shifted - era * 400;
  const dayOfYear = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return era * 146_097 + dayOfEra - 719_468;
}
