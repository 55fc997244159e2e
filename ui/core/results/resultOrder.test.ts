import { describe, expect, test } from 'vitest';

import type { ResultValue } from './resultDocument';
import { compareDecimalTexts, IncrementalSort, nextSort, sortedOrder, type SortKind } from './resultOrder';

const english = (a: string, b: string) => a.localeCompare(b, 'en');
const sorted = (values: ResultValue[], direction: 'ascending' | 'descending', kind: SortKind = 'plain') =>
  Array.from(sortedOrder(values, values.length, direction, english, kind), (row) => values[row]);

describe('sorting a column', () => {
  test.each<[string, ResultValue[], ResultValue[], ResultValue[]]>([
    ['numbers as numbers, not as texts', [10, 9, 100, -1.5], [-1.5, 9, 10, 100], [100, 10, 9, -1.5]],
    [
      'bigints exactly, beside plain numbers',
      [9007199254740993n, 9007199254740992, 9007199254740994n, 1],
      [1, 9007199254740992, 9007199254740993n, 9007199254740994n],
      [9007199254740994n, 9007199254740993n, 9007199254740992, 1],
    ],
    ['texts by the locale: case and accents beside their letters', ['b', 'B', 'a', 'é', 'e'], ['a', 'b', 'B', 'e', 'é'], ['é', 'e', 'B', 'b', 'a']],
    ['NULLs last in both directions', [null, 2, null, 1], [1, 2, null, null], [2, 1, null, null]],
    ['flags false first', [true, false, null, true], [false, true, true, null], [true, true, false, null]],
    ['a float column with NaN as text: numbers first', ['NaN', 2.5, 'Infinity', 1], [1, 2.5, 'Infinity', 'NaN'], ['NaN', 'Infinity', 2.5, 1]],
  ])('%s', (_name, values, ascending, descending) => {
    expect(sorted(values, 'ascending')).toEqual(ascending);
    expect(sorted(values, 'descending')).toEqual(descending);
  });

  // numeric comes as the server's text, so that no digit is lost: its order
  // is the value's, digit by digit, never a double's nor the text's.
  test.each<[string, SortKind, ResultValue[], ResultValue[]]>([
    [
      'invoice totals by value, not as texts',
      'decimal',
      ['0.99', '10.91', '1.98', '18.86', '2.98', '21.86', '1.99', '11.94'],
      ['0.99', '1.98', '1.99', '2.98', '10.91', '11.94', '18.86', '21.86'],
    ],
    [
      'digits beyond a double: values a double cannot tell apart',
      'decimal',
      ['12345678901234567890.000000000000000002', '12345678901234567890.000000000000000001', '12345678901234567889.9'],
      ['12345678901234567889.9', '12345678901234567890.000000000000000001', '12345678901234567890.000000000000000002'],
    ],
    [
      'negatives, zero, and scales that differ',
      'decimal',
      ['0', '-1.5', '-10', '0.001', '-0.25', '2', '1.50'],
      ['-10', '-1.5', '-0.25', '0', '0.001', '1.50', '2'],
    ],
    [
      'NaN above every number and the infinities where the server puts them, NULL last',
      'decimal',
      ['NaN', '5', null, 'Infinity', '-Infinity', '-5'],
      ['-Infinity', '-5', '5', 'Infinity', 'NaN', null],
    ],
    [
      'money by amount, negatives with a sign or in parentheses',
      'money',
      ['$1,234.56', '$99.99', '-$1,000.00', '$0.05', '($2.50)'],
      ['-$1,000.00', '($2.50)', '$0.05', '$99.99', '$1,234.56'],
    ],
  ])('%s', (_name, kind, values, ascending) => {
    expect(sorted(values, 'ascending', kind)).toEqual(ascending);
    const nulls = ascending.filter((value) => value === null);
    expect(sorted(values, 'descending', kind)).toEqual([...ascending.filter((value) => value !== null).reverse(), ...nulls]);
  });

  test.each([
    ['1.5', '1.50', 0],
    ['-0', '0', 0],
    ['100', '99.999', 1],
    ['-100', '-99.999', -1],
    ['0.1', '0.09', 1],
  ])('compareDecimalTexts(%s, %s) has the sign of %i', (a, b, sign) => {
    expect(Math.sign(compareDecimalTexts(a, b))).toBe(sign);
    expect(Math.sign(compareDecimalTexts(b, a))).toBe(sign === 0 ? 0 : -sign);
  });

  test('rows of equal values keep the order they came in, also descending', () => {
    const values = ['x', 'y', 'x', 'y'];
    expect(Array.from(sortedOrder(values, 4, 'ascending'))).toEqual([0, 2, 1, 3]);
    expect(Array.from(sortedOrder(values, 4, 'descending'))).toEqual([1, 3, 0, 2]);
  });

  test('rows arriving in batches are merged into the order, never sorted whole again', () => {
    // Texts of a small pseudo-random generator, so the counts below are the same every run.
    let seed = 7;
    const values = Array.from({ length: 20_000 }, (_, row) => {
      seed = (seed * 48271) % 2147483647;
      return row % 50 === 0 ? null : `value ${seed % 5000}`;
    });
    let comparisons = 0;
    const counted = (a: string, b: string) => {
      comparisons += 1;
      return a < b ? -1 : a > b ? 1 : 0;
    };
    // What sorting everything again at each batch would compare.
    comparisons = 0;
    for (let rowCount = 1000; rowCount <= values.length; rowCount += 1000) {
      sortedOrder(values, rowCount, 'descending', counted);
    }
    const sortingAgain = comparisons;

    const incremental = new IncrementalSort('descending', 'plain', counted);
    comparisons = 0;
    let reads = 0;
    let order: Uint32Array = new Uint32Array(0);
    for (let rowCount = 1000; rowCount <= values.length; rowCount += 1000) {
      order = incremental.extend((row) => {
        reads += 1;
        return values[row];
      }, rowCount);
      // A redraw without new rows does nothing.
      expect(incremental.extend(() => Number.NaN, rowCount)).toBe(order);
    }
    // Twenty batches cost about one and a half sorts of the whole; sorting
    // again at every batch costs about ten.
    expect(comparisons).toBeLessThan(sortingAgain / 5);
    expect(reads).toBe(values.length);
    expect(Array.from(order)).toEqual(Array.from(sortedOrder(values, values.length, 'descending', counted)));
  });

  test('a header click goes ascending, descending, then back to the order the rows came in', () => {
    const first = nextSort(null, 2);
    expect(first).toEqual({ column: 2, direction: 'ascending' });
    const second = nextSort(first, 2);
    expect(second).toEqual({ column: 2, direction: 'descending' });
    expect(nextSort(second, 2)).toBeNull();
    expect(nextSort(second, 0)).toEqual({ column: 0, direction: 'ascending' });
  });
});
