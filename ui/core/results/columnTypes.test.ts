import { describe, expect, it } from 'vitest';

import { PG_TYPE } from './columnTypes';
import { ResultLineReader, type ResultValue } from './resultDocument';

const { date, time, timestamp, timestamptz, timetz, bytea, numeric } = PG_TYPE;
const TEXT = 25;

// One value of a column of the given type, read through the lines as the
// worker writes them with the columns' types named.
function readValue(type: number, value: ResultValue): ResultValue | undefined {
  const reader = new ResultLineReader();
  reader.read(JSON.stringify({ columns: ['v'], bigints: [], types: [type] }));
  const read = reader.read(JSON.stringify({ count: 1, values: [[value]] }));
  return read.kind === 'rows' ? read.values[0]?.[0] : undefined;
}

describe("values as the server writes them, by the column's type", () => {
  // The worker's forms on the left are those it sends for these values
  // (DateStyle ISO; the TimeZone of the session for timestamptz).
  it.each<[string, number, string, string]>([
    ['a date', date, '2024-01-01T00:00:00Z', '2024-01-01'],
    ['a date in 1 BC (year 0)', date, '0000-03-15T00:00:00Z', '0001-03-15 BC'],
    ['a date the worker left as the server wrote it', date, '0044-03-15 BC', '0044-03-15 BC'],
    ['a date past 9999', date, '10000-01-01', '10000-01-01'],
    ['an infinite date', date, 'infinity', 'infinity'],
    ['a time', time, '0000-01-01T12:34:56Z', '12:34:56'],
    ['a time with a fraction', time, '0000-01-01T12:34:56.789Z', '12:34:56.789'],
    ['the end of the day', time, '0000-01-02T00:00:00Z', '24:00:00'],
    ['a timestamp without zone', timestamp, '2024-01-01T12:34:56Z', '2024-01-01 12:34:56'],
    ['a timestamp with a fraction', timestamp, '2024-01-01T12:34:56.5Z', '2024-01-01 12:34:56.5'],
    ['a timestamp in 1 BC', timestamp, '0000-12-31T23:59:59Z', '0001-12-31 23:59:59 BC'],
    ['a timestamp with zone in New York', timestamptz, '2024-01-01T12:34:56-05:00', '2024-01-01 12:34:56-05'],
    ['a timestamp with zone in UTC', timestamptz, '2024-01-01T12:34:56.25Z', '2024-01-01 12:34:56.25+00'],
    ['a timestamp with zone of half hours', timestamptz, '2024-01-01T12:34:56+05:30', '2024-01-01 12:34:56+05:30'],
    ['a time with zone', timetz, '0000-01-01T12:34:56+02:00', '12:34:56+02'],
    ['the end of the day with zone', timetz, '0000-01-02T00:00:00-03:00', '24:00:00-03'],
    ['a text that looks like a date', TEXT, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'],
    ['a numeric', numeric, '12345678901234567890.123456789', '12345678901234567890.123456789'],
    ['a bytea as the server writes it', bytea, '\\xdeadbeef00ff', '\\xdeadbeef00ff'],
  ])('%s', (_name, type, sent, shown) => {
    expect(readValue(type, sent)).toBe(shown);
  });

  it('leaves NULLs alone', () => {
    expect(readValue(date, null)).toBeNull();
  });

  it('changes nothing while the worker names no types', () => {
    const reader = new ResultLineReader();
    expect(reader.read('{"columns":["d"],"bigints":[]}')).toEqual({ kind: 'columns', columns: ['d'] });
    expect(reader.read('{"count":1,"values":[["2024-01-01T00:00:00Z"]]}')).toMatchObject({
      values: [['2024-01-01T00:00:00Z']],
    });
  });

  it.each([
    ['a list shorter than the columns', '{"columns":["a","b"],"bigints":[],"types":[25]}'],
    ['a type that is not a whole number', '{"columns":["a"],"bigints":[],"types":["text"]}'],
    ['a negative type', '{"columns":["a"],"bigints":[],"types":[-1]}'],
  ])('refuses a columns line with %s', (_name, line) => {
    expect(() => new ResultLineReader().read(line)).toThrow(/result document/);
  });
});
