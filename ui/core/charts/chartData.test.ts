import { describe, expect, test } from 'vitest';

import { rowsReader, type ResultRow } from '../results/resultDocument';
import type { ChartChoice } from './chartChoice';
import { BAR_LIMIT, chartData, describeChart, LINE_POINT_LIMIT, OTHER_LABEL, SCATTER_POINT_LIMIT, type ChartData, type GridOrder } from './chartData';
import { drawnNumber, drawnTime, profileColumns, type ChartSource } from './columnProfile';
import { ExactSum } from './exactSum';
import { largestTriangleThreeBuckets } from './lttb';

const INT8 = 20;
const FLOAT8 = 701;
const NUMERIC = 1700;
const TEXT = 25;
const DATE = 1082;

function source(columns: string[], types: number[] | null, rows: ResultRow[]): ChartSource {
  return { columns, types, rowCount: rows.length, value: rowsReader(rows) };
}

function draw(result: ChartSource, choice: ChartChoice, order: GridOrder | null = null): ChartData {
  return chartData(result, profileColumns(result), choice, order);
}

function bars(data: ChartData) {
  if (data.kind !== 'bar') throw new Error(`a ${data.kind} chart`);
  return data;
}

function points(data: ChartData) {
  if (data.kind !== 'line' && data.kind !== 'scatter') throw new Error(`a ${data.kind} chart`);
  return data;
}

describe('values as drawn', () => {
  test.each([
    { value: 12, expected: 12 },
    { value: 2n ** 60n, expected: 2 ** 60 },
    { value: '-12.50', expected: -12.5 },
    { value: '1e3', expected: 1000 },
    { value: 'NaN', expected: null },
    { value: 'Infinity', expected: null },
    { value: Number.NaN, expected: null },
    { value: null, expected: null },
    { value: true, expected: null },
    { value: '12 apples', expected: null },
    { value: '', expected: null },
    { value: '0x1f', expected: null },
    { value: ' 1', expected: null },
    { value: '.5', expected: 0.5 },
    { value: '-0.5', expected: -0.5 },
  ])('number $value', ({ value, expected }) => {
    expect(drawnNumber(value)).toBe(expected);
  });

  test.each([
    { value: '2024-03-01', expected: Date.UTC(2024, 2, 1) },
    { value: '2024-03-01 12:30:00', expected: Date.UTC(2024, 2, 1, 12, 30) },
    { value: '2024-03-01 12:30:00.25', expected: Date.UTC(2024, 2, 1, 12, 30, 0, 250) },
    { value: '2024-03-01 12:30:00+05:30', expected: Date.UTC(2024, 2, 1, 7, 0) },
    { value: '2024-03-01 12:30:00-02', expected: Date.UTC(2024, 2, 1, 14, 30) },
    { value: '0044-03-15', expected: new Date(Date.UTC(2000, 2, 15)).setUTCFullYear(44) },
    { value: '0044-03-15 BC', expected: null },
    { value: '2024-03-01 12:30:00.123456', expected: Date.UTC(2024, 2, 1, 12, 30, 0, 123) },
    { value: '2024-03-01 12:30:00+05:30:15', expected: Date.UTC(2024, 2, 1, 6, 59, 45) },
    { value: '1969-12-31 23:59:59.9', expected: Date.UTC(1969, 11, 31, 23, 59, 59, 900) },
    { value: '2000-02-29 00:00:00+14', expected: Date.UTC(2000, 1, 28, 10) },
    { value: '1600-03-01 00:00:00-03:30', expected: Date.UTC(1600, 2, 1, 3, 30) },
    { value: '2024-03-01 24:00:00', expected: Date.UTC(2024, 2, 2) },
    { value: '12024-03-01', expected: new Date(Date.UTC(2000, 2, 1)).setUTCFullYear(12024) },
    { value: 'infinity', expected: null },
    { value: null, expected: null },
  ])('time $value', ({ value, expected }) => {
    expect(drawnTime(value)).toBe(expected);
  });
});

describe('exact sums', () => {
  test.each([
    { values: [2n ** 63n - 2n, 1n], text: '9223372036854775807' },
    { values: ['10.50', '0.125', '-1'], text: '9.625' },
    { values: ['0.10', '0.20'], text: '0.30' },
    { values: [1, 2n, '3.5'], text: '6.5' },
    { values: [0.1, 0.2], text: String(0.1 + 0.2) },
    { values: ['-0.5'], text: '-0.5' },
    { values: [null, 4], text: '4' },
  ])('$values', ({ values, text }) => {
    const sum = new ExactSum();
    for (const value of values) sum.add(value);
    expect(sum.text()).toBe(text);
  });
});

describe('lines', () => {
  test('go left to right with the row of each point, NULLs left out and counted', () => {
    const result = source(['day', 'total'], [DATE, INT8], [
      ['2024-01-03', 30n],
      ['2024-01-01', 10n],
      [null, 5n],
      ['2024-01-02', null],
      ['2024-01-04', 2n ** 60n + 1n],
    ]);
    const data = points(draw(result, { kind: 'line', x: 0, y: 1, series: null }));
    expect(data.xAxis).toBe('time');
    expect(data.series).toHaveLength(1);
    const [line] = data.series;
    expect(Array.from(line!.x)).toEqual([Date.UTC(2024, 0, 1), Date.UTC(2024, 0, 3), Date.UTC(2024, 0, 4)]);
    expect(Array.from(line!.y)).toEqual([10, 30, 2 ** 60]);
    expect(Array.from(line!.rows)).toEqual([1, 0, 4]);
    expect(data.notes).toEqual(['2 rows without a value are not shown.']);
  });

  test('split into series by a column of labels; a row without a series is counted', () => {
    const result = source(['day', 'region', 'n'], [DATE, TEXT, INT8], [
      ['2024-01-01', 'north', 1n],
      ['2024-01-01', 'south', 2n],
      ['2024-01-02', 'north', 3n],
      ['2024-01-02', null, 4n],
    ]);
    const data = points(draw(result, { kind: 'line', x: 0, y: 2, series: 1 }));
    expect(data.series.map((series) => [series.name, Array.from(series.y)])).toEqual([
      ['north', [1, 3]],
      ['south', [2]],
    ]);
    expect(data.notes).toEqual(['1 row without a value is not shown.']);
    expect(describeChart(data)).toBe(
      'Line chart of n by day: 3 points. 2 series by region: north, south. 1 row without a value is not shown.',
    );
  });

  test('of many points are thinned to keep their shape, and say so', () => {
    const length = 100_000;
    const rows = Array.from({ length }, (_, index): ResultRow => [index, index === 54_321 ? 1e6 : Math.sin(index / 1000)]);
    const data = points(draw(source(['x', 'y'], [FLOAT8, FLOAT8], rows), { kind: 'line', x: 0, y: 1, series: null }));
    const [line] = data.series;
    expect(line!.x).toHaveLength(LINE_POINT_LIMIT);
    expect(line!.x[0]).toBe(0);
    expect(line!.x[LINE_POINT_LIMIT - 1]).toBe(length - 1);
    // The one peak survives.
    expect(Array.from(line!.rows)).toContain(54_321);
    expect(data.notes).toEqual([`Drawn with 4,000 of 100,000 points, chosen to keep the line's shape (downsampled).`]);
  });
});

describe('largest-triangle-three-buckets', () => {
  test.each([
    { name: 'fewer points than asked: all', length: 5, threshold: 10, expected: [0, 1, 2, 3, 4] },
    { name: 'the ends always stay', length: 10, threshold: 3, expected: [0, 5, 9] },
  ])('$name', ({ length, threshold, expected }) => {
    const x = Array.from({ length }, (_, index) => index);
    const y = x.map((index) => (index === 5 ? 10 : 0));
    expect(Array.from(largestTriangleThreeBuckets(x, y, threshold))).toEqual(expected);
  });
});

describe('scatters', () => {
  test('past the limit draw an even sample and say so', () => {
    const length = SCATTER_POINT_LIMIT * 2 + 2;
    const result: ChartSource = { columns: ['a', 'b'], types: [FLOAT8, FLOAT8], rowCount: length, value: (row) => row };
    const data = points(draw(result, { kind: 'scatter', x: 0, y: 1, series: null }));
    // Every third point: 133,334 of them, the first at row 0.
    expect(data.series[0]!.x).toHaveLength(133_334);
    expect(Array.from(data.series[0]!.rows.subarray(0, 3))).toEqual([0, 3, 6]);
    expect(data.notes).toEqual(['Drawn with every 3rd point: 133,334 of 400,002.']);
  });
});

describe('bars', () => {
  const result = source(['country', 'customers'], [TEXT, INT8], [
    ['FR', 3n],
    ['DE', 9_007_199_254_740_993n],
    ['IT', 1n],
    ['FR', 4n],
    [null, 6n],
    ['ES', null],
  ]);
  const choice: ChartChoice = { kind: 'bar', x: 0, y: 1, series: null };

  test('add up rows of one label exactly, largest first, and say what was left out', () => {
    const data = bars(draw(result, choice));
    expect(data.labels).toEqual(['DE', 'FR', 'IT']);
    expect(data.series).toEqual([
      { name: null, values: [9_007_199_254_740_992, 7, 1], exact: ['9007199254740993', '7', '1'] },
    ]);
    expect(data.notes).toEqual([
      '2 rows without a value are not shown.',
      'Rows with the same country are added up: 4 rows in 3 bars.',
    ]);
    expect(describeChart(data)).toMatch(/^Bar chart of customers by country: 3 bars: DE, FR, IT\. /);
  });

  // The grid's order: rows 2, 0, 3, 1 (IT, FR, FR, DE) when sorted by country descending.
  test.each([
    { name: 'by the values, ascending', order: { key: { column: 1, direction: 'ascending' as const }, rows: null }, expected: ['IT', 'FR', 'DE'] },
    { name: 'by the values, descending', order: { key: { column: 1, direction: 'descending' as const }, rows: null }, expected: ['DE', 'FR', 'IT'] },
    { name: 'by the labels: as the grid shows them', order: { key: { column: 0, direction: 'descending' as const }, rows: Uint32Array.from([2, 0, 3, 1, 4, 5]) }, expected: ['IT', 'FR', 'DE'] },
    { name: 'not sorted', order: { key: null, rows: null }, expected: ['DE', 'FR', 'IT'] },
  ])('follow a sorted grid: $name', ({ order, expected }) => {
    expect(bars(draw(result, choice, order)).labels).toEqual(expected);
  });

  test('of times go in time order', () => {
    const byDay = source(['day', 'n'], [DATE, INT8], [['2024-01-02', 5n], ['2024-01-01', 1n], ['2024-01-03', 3n]]);
    expect(bars(draw(byDay, { kind: 'bar', x: 0, y: 1, series: null })).labels).toEqual(['2024-01-01', '2024-01-02', '2024-01-03']);
  });

  test(`past ${BAR_LIMIT} are the largest, the rest added up as "${OTHER_LABEL}"`, () => {
    const rows = Array.from({ length: 60 }, (_, index): ResultRow => [`c${index}`, String(index + 1) + '.5']);
    const data = bars(draw(source(['c', 'v'], [TEXT, NUMERIC], rows), { kind: 'bar', x: 0, y: 1, series: null }));
    expect(data.labels).toHaveLength(BAR_LIMIT + 1);
    expect(data.labels.slice(0, 2)).toEqual(['c59', 'c58']);
    expect(data.labels.at(-1)).toBe(OTHER_LABEL);
    // 1.5 + 2.5 + … + 10.5
    expect(data.series[0]!.exact.at(-1)).toBe('60.0');
    expect(data.notes).toEqual(['The 50 largest of 60 bars are shown; the other 10 are added up as "Other".']);
  });

  test('with series: one value per label and series, missing ones empty', () => {
    const plans = source(['country', 'plan', 'n'], [TEXT, TEXT, INT8], [
      ['FR', 'free', 3n],
      ['FR', 'paid', 1n],
      ['DE', 'free', 5n],
    ]);
    const data = bars(draw(plans, { kind: 'bar', x: 0, y: 2, series: 1 }));
    expect(data.labels).toEqual(['DE', 'FR']);
    expect(data.series).toEqual([
      { name: 'free', values: [5, 3], exact: ['5', '3'] },
      { name: 'paid', values: [null, 1], exact: [null, '1'] },
    ]);
    // One row per label and series: nothing was added up.
    expect(data.notes).toEqual([]);
  });
});

describe('histograms', () => {
  test.each([
    { name: 'whole numbers in round bins', values: [1, 2, 2, 3, 9, 10], bins: [[0, 5, 4], [5, 10, 1], [10, 15, 1]] },
    { name: 'one value', values: [7, 7], bins: [[7, 8, 2]] },
    { name: 'fractions', values: [0.1, 0.35, 0.4, 0.9], bins: [[0, 0.5, 3], [0.5, 1, 1]] },
  ])('$name', ({ values, bins }) => {
    const data = draw(source(['v'], [FLOAT8], values.map((value) => [value])), { kind: 'histogram', x: 0, y: null, series: null });
    if (data.kind !== 'histogram') throw new Error(data.kind);
    expect(data.bins.map((bin) => [bin.from, bin.to, bin.count])).toEqual(bins);
  });

  test('count what is left out', () => {
    const data = draw(source(['v'], [NUMERIC], [['1'], [null], ['NaN'], ['2']]), { kind: 'histogram', x: 0, y: null, series: null });
    expect(data.rowsShown).toBe(2);
    expect(describeChart(data)).toBe(
      'Histogram of v: 2 bins of 2 values. 1 row without a value is not shown. 1 row with values no axis can hold (NaN, infinity, years BC) is not shown.',
    );
  });
});
