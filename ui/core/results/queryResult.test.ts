import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { QueryResult, redrawStore } from './queryResult';

describe('QueryResult', () => {
  it('keeps batches column by column, and a result of no columns still counts its rows', () => {
    const result = new QueryResult();
    result.describe(['a', 'a']);
    result.append({ count: 2, values: [[1, 2], ['x', null]] });
    result.append({ count: 1, values: [[3], ['y']] });
    expect(result.column(0)).toEqual([1, 2, 3]);
    expect(result.toRows()).toEqual([
      [1, 'x'],
      [2, null],
      [3, 'y'],
    ]);
    expect(result.value(3, 0)).toBeUndefined();

    const none = new QueryResult();
    none.describe([]);
    none.append({ count: 3, values: [] });
    expect(none.rowCount).toBe(3);
    expect(none.toRows()).toEqual([[], [], []]);
  });
});

describe('redrawStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows the columns, the first rows and the end at once, more rows at most every interval', () => {
    const result = new QueryResult();
    const store = redrawStore(result, 250);
    const redraws: number[] = [];
    const unsubscribe = store.subscribe(() => redraws.push(result.rowCount));
    const batch = (count: number) => result.append({ count, values: [Array<number>(count).fill(0)] });

    result.describe(['n']);
    batch(100);
    expect(redraws).toEqual([0, 100]);

    // Batches close together are drawn together, once the interval has passed.
    vi.advanceTimersByTime(50);
    batch(1000);
    vi.advanceTimersByTime(50);
    batch(2000);
    expect(redraws).toEqual([0, 100]);
    const snapshot = store.getSnapshot();
    vi.advanceTimersByTime(150);
    expect(redraws).toEqual([0, 100, 3100]);
    expect(store.getSnapshot()).not.toBe(snapshot);

    // The end never waits, and takes any waiting rows with it.
    batch(10);
    result.finish({ error: null, cut: false, command: null });
    expect(redraws).toEqual([0, 100, 3100, 3110]);
    vi.advanceTimersByTime(1000);
    expect(redraws).toHaveLength(4);

    unsubscribe();
    result.describe(['m']);
    expect(redraws).toHaveLength(4);
  });
});
