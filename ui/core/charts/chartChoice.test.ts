import { describe, expect, test } from 'vitest';

import { rowsReader, type ResultRow } from '../results/resultDocument';
import {
  axisCandidates,
  choiceKey,
  chooseChart,
  decodeChoice,
  encodeChoice,
  fitChoice,
  keepKey,
  readKeptKeys,
  type ChartChoice,
} from './chartChoice';
import { DISTINCT_LIMIT, profileColumns, type ChartSource } from './columnProfile';

const INT8 = 20;
const INT4 = 23;
const FLOAT8 = 701;
const NUMERIC = 1700;
const TEXT = 25;
const DATE = 1082;
const TIMESTAMPTZ = 1184;
const BYTEA = 17;
const JSONB = 3802;
const ENUM = 16_500;

function source(columns: string[], types: number[] | null, rows: ResultRow[]): ChartSource {
  return { columns, types, rowCount: rows.length, value: rowsReader(rows) };
}

const profiled = (columns: string[], types: number[] | null, rows: ResultRow[]) =>
  profileColumns(source(columns, types, rows));

const manyNames = Array.from({ length: DISTINCT_LIMIT + 1 }, (_, index): ResultRow => [`name ${index}`, index]);

describe('the chart a result gets', () => {
  const cases: { name: string; columns: string[]; types: number[] | null; rows: ResultRow[]; expected: Partial<ChartChoice> | string }[] = [
    {
      name: 'a date and a number make a line over time',
      columns: ['month', 'revenue'],
      types: [DATE, NUMERIC],
      rows: [['2024-01-01', '10.50'], ['2024-02-01', '12.00']],
      expected: { kind: 'line', x: 0, y: 1, series: null },
    },
    {
      name: 'a time after the number still makes the x axis',
      columns: ['total', 'at'],
      types: [INT8, TIMESTAMPTZ],
      rows: [[3n, '2024-01-01 00:00:00+00']],
      expected: { kind: 'line', x: 1, y: 0, series: null },
    },
    {
      name: 'a third column of few labels makes series of a line',
      columns: ['day', 'region', 'orders'],
      types: [DATE, TEXT, INT8],
      rows: [['2024-01-01', 'north', 1n], ['2024-01-01', 'south', 2n]],
      expected: { kind: 'line', x: 0, y: 2, series: 1 },
    },
    {
      name: 'labels and a number make bars',
      columns: ['country', 'customers'],
      types: [TEXT, INT8],
      rows: [['FR', 3n], ['DE', 5n]],
      expected: { kind: 'bar', x: 0, y: 1, series: null },
    },
    {
      name: 'a second column of few labels makes series of bars',
      columns: ['country', 'plan', 'customers'],
      types: [TEXT, TEXT, INT4],
      rows: [['FR', 'free', 3], ['FR', 'paid', 1], ['DE', 'free', 5]],
      expected: { kind: 'bar', x: 0, y: 2, series: 1 },
    },
    {
      name: 'an enum the database made is labels, read from its values',
      columns: ['status', 'count'],
      types: [ENUM, INT8],
      rows: [['open', 3n], ['closed', 5n]],
      expected: { kind: 'bar', x: 0, y: 1, series: null },
    },
    {
      name: 'texts with too many values are no labels: two numbers make a scatter',
      columns: ['name', 'age', 'score'],
      types: [TEXT, INT4, FLOAT8],
      rows: manyNames.map((row, index) => [...row, index / 2]),
      expected: { kind: 'scatter', x: 1, y: 2, series: null },
    },
    {
      name: 'one number makes a histogram',
      columns: ['amount'],
      types: [NUMERIC],
      rows: [['1.5'], ['2']],
      expected: { kind: 'histogram', x: 0, y: null, series: null },
    },
    {
      name: 'without types, numbers are numbers and texts labels, never times',
      columns: ['day', 'n'],
      types: null,
      rows: [['2024-01-01T00:00:00Z', 1], ['2024-01-02T00:00:00Z', 2]],
      expected: { kind: 'bar', x: 0, y: 1, series: null },
    },
    {
      name: 'no number: said why',
      columns: ['name', 'photo'],
      types: [TEXT, BYTEA],
      rows: [['a', '\\x00']],
      expected: 'A chart needs a column of numbers, and this result has none: its columns are texts, values that cannot be drawn.',
    },
    {
      name: 'documents and dates are no numbers either',
      columns: ['doc', 'day'],
      types: [JSONB, DATE],
      rows: [['{}', '2024-01-01']],
      expected: 'A chart needs a column of numbers, and this result has none: its columns are values that cannot be drawn, dates or times.',
    },
    {
      name: 'no rows',
      columns: ['n'],
      types: [INT4],
      rows: [],
      expected: 'This result has no rows to chart.',
    },
    {
      name: 'no columns',
      columns: [],
      types: [],
      rows: [],
      expected: 'This result has no columns to chart.',
    },
  ];
  test.each(cases)('$name', ({ columns, types, rows, expected }) => {
    const pick = chooseChart(profiled(columns, types, rows), rows.length);
    if (typeof expected === 'string') expect(pick).toEqual({ refusal: expected });
    else expect(pick).toEqual({ choice: expected });
  });
});

describe('the columns a kind of chart takes', () => {
  const profiles = profiled(
    ['day', 'country', 'plan', 'orders', 'revenue', 'id'],
    [DATE, TEXT, TEXT, INT8, NUMERIC, TEXT],
    manyNames.map((_, index) => ['2024-01-01', `c${index % 30}`, index % 2 ? 'free' : 'paid', 1n, '1', `id${index}`]),
  );
  test.each([
    { kind: 'line' as const, expected: { x: [0, 3, 4], y: [3, 4], series: [2] } },
    { kind: 'bar' as const, expected: { x: [0, 1, 2, 3, 4], y: [3, 4], series: [2] } },
    { kind: 'scatter' as const, expected: { x: [0, 3, 4], y: [3, 4], series: [2] } },
    { kind: 'histogram' as const, expected: { x: [3, 4], y: [], series: [] } },
  ])('$kind', ({ kind, expected }) => {
    expect(axisCandidates(kind, profiles)).toEqual(expected);
  });

  test.each([
    { name: 'a change of kind keeps the axes that fit', kind: 'bar' as const, wanted: { x: 0, y: 4, series: 2 }, expected: { kind: 'bar', x: 0, y: 4, series: 2 } },
    { name: 'an x that does not fit gives way to the first that does', kind: 'histogram' as const, wanted: { x: 0, y: 4 }, expected: { kind: 'histogram', x: 3, y: null, series: null } },
    { name: 'y never repeats x', kind: 'scatter' as const, wanted: { x: 3, y: 3 }, expected: { kind: 'scatter', x: 3, y: 4, series: null } },
    { name: 'a series of too many values is dropped', kind: 'line' as const, wanted: { x: 0, y: 3, series: 1 }, expected: { kind: 'line', x: 0, y: 3, series: null } },
  ])('$name', ({ kind, wanted, expected }) => {
    expect(fitChoice(kind, profiles, wanted)).toEqual(expected);
  });
});

describe('a kept choice', () => {
  const profiles = profiled(['day', 'plan', 'orders', 'revenue'], [DATE, TEXT, INT8, NUMERIC], [['2024-01-01', 'free', 1n, '2']]);

  test('is kept under the columns names and types, in order', () => {
    const key = choiceKey(['a', 'b'], [TEXT, INT8]);
    expect(key).toMatch(/^chart-choice-[0-9a-f]{8}-2$/);
    expect(choiceKey(['a', 'b'], [TEXT, INT8])).toBe(key);
    expect(new Set([key, choiceKey(['b', 'a'], [TEXT, INT8]), choiceKey(['a', 'b'], [TEXT, INT4]), choiceKey(['a', 'b'], null)]).size).toBe(4);
  });

  test.each([
    { name: 'comes back as it was', text: encodeChoice({ kind: 'scatter', x: 2, y: 3, series: 1 }), expected: { kind: 'scatter', x: 2, y: 3, series: 1 } },
    { name: 'of a histogram', text: encodeChoice({ kind: 'histogram', x: 3, y: null, series: null }), expected: { kind: 'histogram', x: 3, y: null, series: null } },
    { name: 'not kept', text: null, expected: null },
    { name: 'unreadable', text: '{', expected: null },
    { name: 'of an unknown kind', text: '{"kind":"pie","x":1,"y":2,"series":null}', expected: null },
    { name: 'whose x no longer fits', text: '{"kind":"line","x":1,"y":2,"series":null}', expected: null },
    { name: 'whose columns are gone', text: '{"kind":"bar","x":0,"y":9,"series":null}', expected: null },
  ])('$name', ({ text, expected }) => {
    expect(decodeChoice(text, profiles)).toEqual(expected);
  });
});

describe('the kept choices', () => {
  const key = (n: number) => `chart-choice-0000000${n}-2`;

  test.each([
    { name: 'a first choice', keys: [], chosen: key(1), expected: { keys: [key(1)], dropped: [] } },
    { name: 'a choice made again moves to the end', keys: [key(1), key(2), key(3)], chosen: key(1), expected: { keys: [key(2), key(3), key(1)], dropped: [] } },
    { name: 'a new choice past the limit lets the oldest go', keys: [key(1), key(2), key(3)], chosen: key(4), expected: { keys: [key(2), key(3), key(4)], dropped: [key(1)] } },
    { name: 'a list longer than the limit is cut back', keys: [key(1), key(2), key(3), key(4)], chosen: key(5), expected: { keys: [key(3), key(4), key(5)], dropped: [key(1), key(2)] } },
  ])('$name', ({ keys, chosen, expected }) => {
    expect(keepKey(keys, chosen, 3)).toEqual(expected);
  });

  test.each([
    { name: 'none kept yet', text: null, expected: [] },
    { name: 'a damaged list', text: '["chart-choice-1', expected: [] },
    { name: 'not a list', text: '{"a":1}', expected: [] },
    { name: 'other keys are never listed, so never removed', text: JSON.stringify([key(1), 'settings', 7, key(2)]), expected: [key(1), key(2)] },
  ])('read from the store: $name', ({ text, expected }) => {
    expect(readKeptKeys(text)).toEqual(expected);
  });
});
