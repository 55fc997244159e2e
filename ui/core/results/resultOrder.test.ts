import { describe, expect, test } from 'vitest';

import type { ResultValue } from './resultDocument';
import { nextSort, sortedOrder } from './resultOrder';

const sorted = (values: ResultValue[], direction: 'ascending' | 'descending') =>
  Array.from(sortedOrder(values, values.length, direction, (a, b) => a.localeCompare(b, 'en')), (row) => values[row]);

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

  test('rows of equal values keep the order they came in, also descending', () => {
    const values = ['x', 'y', 'x', 'y'];
    expect(Array.from(sortedOrder(values, 4, 'ascending'))).toEqual([0, 2, 1, 3]);
    expect(Array.from(sortedOrder(values, 4, 'descending'))).toEqual([1, 3, 0, 2]);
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
