// What a column's PostgreSQL type changes on the page, when the worker names
// the types (a `types` list of type ids in the columns line): the worker's
// JSON forms of dates and times go back to the text the server itself writes,
// and exact decimals sort by value. Without that list nothing here applies:
// a value's shape alone never decides its type (a text column may well hold
// "2024-01-01T00:00:00Z").
import type { SortKind } from './resultOrder';

// Type ids of the built-in types, fixed in every PostgreSQL (pg_type.oid).
export const PG_TYPE = {
  bytea: 17,
  int8: 20,
  money: 790,
  date: 1082,
  time: 1083,
  timestamp: 1114,
  timestamptz: 1184,
  timetz: 1266,
  numeric: 1700,
} as const;

export function sortKindOf(type: number | undefined): SortKind {
  if (type === PG_TYPE.numeric) return 'decimal';
  if (type === PG_TYPE.money) return 'money';
  return 'plain';
}

// The worker writes dates and times as RFC 3339 texts: a date at midnight UTC
// ("2024-01-01T00:00:00Z"), a time of day on 0000-01-01 (24:00:00 as the next
// day), a timestamp without zone with a "Z" it does not have; 1 BC is year
// 0000. Fractions have their trailing zeros cut, as the server cuts them.
// What it could not put so (infinity, years past 9999 or before 1 BC) comes as
// the server's own text and stays as it is.
const RFC3339 = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d:\d\d(?:\.\d+)?)(Z|[+-]\d\d:\d\d)$/;

interface WallClock {
  year: number;
  monthDay: string;
  day: number;
  hour: string;
  rest: string;
  offset: string;
}

function readClock(value: string): WallClock | null {
  const match = RFC3339.exec(value);
  if (!match) return null;
  const [, year, month, day, hour, rest, offset] = match as unknown as string[];
  return {
    year: Number(year),
    monthDay: `${month}-${day}`,
    day: Number(day),
    hour: hour as string,
    rest: rest as string,
    offset: offset as string,
  };
}

// The server's ISO date: year 0 is 1 BC, written "0001-… BC" after the whole value.
function serverDate({ year, monthDay }: WallClock): { date: string; era: string } {
  const shown = year > 0 ? year : 1 - year;
  return { date: `${String(shown).padStart(4, '0')}-${monthDay}`, era: year > 0 ? '' : ' BC' };
}

// "+05:30" stays, "+05:00" is "+05", and UTC is "+00", as the server writes offsets.
function serverOffset(offset: string): string {
  if (offset === 'Z') return '+00';
  return offset.endsWith(':00') ? offset.slice(0, 3) : offset;
}

// A time of day from its 0000-01-01 form; the next day's midnight is 24:00:00.
function serverTime(clock: WallClock): string | null {
  if (clock.year !== 0 || !clock.monthDay.startsWith('01-') || clock.day > 2) return null;
  const hours = Number(clock.hour) + 24 * (clock.day - 1);
  return `${String(hours).padStart(2, '0')}:${clock.rest}`;
}

function serverTextOf(type: number, value: string): string {
  const clock = readClock(value);
  if (!clock) return value;
  switch (type) {
    case PG_TYPE.date: {
      if (clock.hour !== '00' || clock.rest !== '00:00' || clock.offset !== 'Z') return value;
      const { date, era } = serverDate(clock);
      return date + era;
    }
    case PG_TYPE.timestamp: {
      if (clock.offset !== 'Z') return value;
      const { date, era } = serverDate(clock);
      return `${date} ${clock.hour}:${clock.rest}${era}`;
    }
    case PG_TYPE.timestamptz: {
      const { date, era } = serverDate(clock);
      return `${date} ${clock.hour}:${clock.rest}${serverOffset(clock.offset)}${era}`;
    }
    case PG_TYPE.time: {
      if (clock.offset !== 'Z') return value;
      return serverTime(clock) ?? value;
    }
    case PG_TYPE.timetz: {
      const time = serverTime(clock);
      return time === null ? value : time + serverOffset(clock.offset);
    }
    default:
      return value;
  }
}

const CONVERTED: ReadonlySet<number> = new Set([
  PG_TYPE.date,
  PG_TYPE.time,
  PG_TYPE.timestamp,
  PG_TYPE.timestamptz,
  PG_TYPE.timetz,
]);

// The values of a column of this type as the server writes them, or null when
// the worker's form is the server's already.
export function serverTextConversion(type: number): ((value: string) => string) | null {
  return CONVERTED.has(type) ? (value) => serverTextOf(type, value) : null;
}
