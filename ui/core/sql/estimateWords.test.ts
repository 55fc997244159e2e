import { describe, expect, it } from 'vitest';
import { countInWords, rowsInWords } from './estimateWords';

describe('estimates in words', () => {
  it.each([
    [0, 'no rows'],
    [1, 'about 1 row'],
    [7, 'about 7 rows'],
    [1204, 'about 1,200 rows'],
    [98_765, 'about 99,000 rows'],
    [1_234_567, 'about 1.2 million rows'],
    [120_000_000, 'about 120 million rows'],
    [43_210_000_000, 'about 43 billion rows — a long run'],
    [8e15, 'about 8 quadrillion rows — a long run'],
  ])('%d rows', (rows, words) => {
    expect(rowsInWords(rows)).toBe(words);
  });

  it('calls a costly plan a long run whatever its rows', () => {
    expect(rowsInWords(10, 5e7)).toBe('about 10 rows — a long run');
    expect(rowsInWords(10, 5e5)).toBe('about 10 rows');
  });

  it.each([
    [999_499, '1 million'],
    [9_960_000, '10 million'],
    [2.5e12, '2.5 trillion'],
  ])('rounds %d to two digits: %s', (value, words) => {
    expect(countInWords(value)).toBe(words);
  });
});
