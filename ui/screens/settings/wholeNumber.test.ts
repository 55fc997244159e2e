import { describe, expect, it } from 'vitest';

import { groupedDigits, wholeNumberIn } from './wholeNumber';

describe('wholeNumberIn', () => {
  it.each<[string, number | null]>([
    ['5432', 5432],
    [' 5432 ', 5432],
    ['05432', 5432],
    ['1', 1],
    ['65535', 65535],
    ['0', null],
    ['65536', null],
    ['99999', null],
    ['-1', null],
    ['+1', null],
    ['1e3', null],
    ['1.5', null],
    ['1.0', null],
    ['0x10', null],
    ['', null],
    ['  ', null],
    ['5 432', null],
    ['99999999999999999999999', null],
  ])('%j between 1 and 65535 is %j', (text, expected) => {
    expect(wholeNumberIn(text, 1, 65_535)).toBe(expected);
  });
});

describe('groupedDigits', () => {
  it('groups thousands with commas', () => {
    expect([1, 1_000, 1_000_000_000].map(groupedDigits)).toEqual(['1', '1,000', '1,000,000,000']);
  });
});
