import { describe, expect, test } from 'vitest';

import { bounds, coversWholeRows, movedSelection, selectAll, singleCell, type GridSelection } from './gridSelection';

const size = { rowCount: 100, columnCount: 4, pageRows: 10 };
const at = (row: number, column: number) => singleCell({ row, column });

describe('moving and extending the selection', () => {
  test.each<[string, GridSelection, string, boolean, GridSelection | null]>([
    ['down one', at(5, 1), 'ArrowDown', false, at(6, 1)],
    ['left stops at the first column', at(5, 0), 'ArrowLeft', false, at(5, 0)],
    ['a page down', at(5, 1), 'PageDown', false, at(15, 1)],
    ['a page up stops at the first row', at(5, 1), 'PageUp', false, at(0, 1)],
    ['End goes to the last row', at(5, 2), 'End', false, at(99, 2)],
    ['Shift+Right grows the rectangle', at(5, 1), 'ArrowRight', true, { anchor: { row: 5, column: 1 }, focus: { row: 5, column: 2 } }],
    [
      'Shift+Up from a grown rectangle keeps its anchor',
      { anchor: { row: 5, column: 1 }, focus: { row: 7, column: 3 } },
      'ArrowUp',
      true,
      { anchor: { row: 5, column: 1 }, focus: { row: 6, column: 3 } },
    ],
    ['a plain arrow collapses a rectangle to the moved focus', { anchor: { row: 5, column: 1 }, focus: { row: 7, column: 3 } }, 'ArrowDown', false, at(8, 3)],
    ['other keys do not move it', at(5, 1), 'a', false, null],
  ])('%s', (_name, selection, key, extend, expected) => {
    expect(movedSelection(selection, key, extend, size)).toEqual(expected);
  });

  test('Ctrl+A covers whole rows; a rectangle from the bottom right reads as the same bounds', () => {
    const all = selectAll(100, 4);
    expect(all && coversWholeRows(all, 4)).toBe(true);
    expect(selectAll(0, 4)).toBeNull();
    expect(coversWholeRows({ anchor: { row: 3, column: 3 }, focus: { row: 1, column: 1 } }, 4)).toBe(false);
    expect(bounds({ anchor: { row: 3, column: 3 }, focus: { row: 1, column: 0 } })).toEqual({ top: 1, bottom: 3, left: 0, right: 3 });
  });
});
