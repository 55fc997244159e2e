import { describe, expect, test } from 'vitest';

import { rowsReader, type ResultRow, type ResultValue } from '../../core/results/resultDocument';
import { PREVIEW_LENGTH } from '../../core/results/resultFormats';
import {
  cellText,
  columnLeft,
  draggedWidth,
  layoutColumns,
  MEASURED_ROWS,
  naturalWidths,
  NaturalWidths,
  rowWindow,
  MAX_BODY_HEIGHT,
  scrolledBy,
  scrollScale,
  scrollToRow,
  type ColumnWidth,
  type MeasureText,
} from './gridLayout';

describe('cellText', () => {
  test.each<[string, ResultValue | undefined, string]>([
    ['null', null, ''],
    ['no value for the column', undefined, ''],
    ['true', true, 'true'],
    ['false', false, 'false'],
    ['zero', 0, '0'],
    ['a negative decimal', -12.5, '-12.5'],
    ['a bigint beyond 2^53, every digit', 12345678901234567890n, '12345678901234567890'],
    ['a negative bigint', -9007199254740993n, '-9007199254740993'],
    ['the empty text', '', ''],
    ['markup, kept as text', '<b>bold</b>', '<b>bold</b>'],
    ['a line feed', 'first\nsecond', 'first second'],
    ['a CRLF as one space', 'first\r\nsecond', 'first second'],
    ['a lone CR', 'first\rsecond', 'first second'],
    ['a tab', 'key\tvalue', 'key value'],
    ['consecutive breaks each as a space', 'a\n\n\tb', 'a   b'],
    ['leading and trailing spaces kept', '  padded  ', '  padded  '],
  ])('%s', (_name, value, shown) => {
    expect(cellText(value)).toBe(shown);
  });
});

describe('layoutColumns', () => {
  test.each<[string, number[], ColumnWidth[], number, number[]]>([
    ['narrow columns all take the minimum', [60, 90, 120], [null, null, null], 1280, [150, 150, 150]],
    ['short columns all take the widest natural width', [160, 230, 180], [null, null, null], 1280, [230, 230, 230]],
    ['wide columns share the visible width', [900, 400, 1200], [null, null, null], 1200, [400, 400, 400]],
    ['ten columns in 900 px stay at the minimum', Array(10).fill(300), Array(10).fill(null), 900, Array(10).fill(150)],
    ['a fixed column leaves less to share', [900, 900, 900], [400, null, null], 1000, [400, 300, 300]],
    ['a fixed column is not the widest flexible one', [2000, 170, 190], [400, null, null], 1280, [400, 190, 190]],
    ['fixed columns wider than the area', [900, 900], [1500, null], 1000, [1500, 150]],
    ['all fixed', [500, 500, 500], [150, 320, 700], 900, [150, 320, 700]],
    ['no visible width yet', [400, 400], [null, null], 0, [150, 150]],
    ['no columns', [], [], 1000, []],
  ])('%s', (_name, natural, widths, visibleWidth, laidOut) => {
    expect(layoutColumns(natural, widths, visibleWidth)).toEqual(laidOut);
  });
});

describe('dragging', () => {
  test.each<[string, number, number, number]>([
    ['the right edge follows the pointer', 420, 100, 320],
    ['never narrower than the minimum', 200, 100, 150],
    ['the pointer left of the column edge', 40, 300, 150],
    ['no upper limit', 25_000, 300, 24_700],
  ])('%s', (_name, x, left, width) => {
    expect(draggedWidth(x, left)).toBe(width);
  });

  test('a column starts where the columns before it end', () => {
    expect([0, 1, 2, 3].map((index) => columnLeft([150, 200.5, 300], index))).toEqual([0, 150, 350.5, 650.5]);
  });
});

describe('naturalWidths', () => {
  // Eight pixels per character for body text, ten for the bolder header.
  const byLength: MeasureText = (text, kind) => text.length * (kind === 'header' ? 10 : 8);
  // Content plus 16 px of padding and the 1 px line.
  const natural = (contentWidth: number) => contentWidth + 17;

  function rows(count: number, fill: (index: number) => ResultValue): ResultRow[] {
    return Array.from({ length: count }, (_, index) => [fill(index)]);
  }

  test('the header counts, measured in its own font', () => {
    expect(naturalWidths(['a_rather_long_name'], rows(3, () => 'short'), byLength)).toEqual([natural(180)]);
  });

  test('values of every kind are measured as they are shown', () => {
    const measured: string[] = [];
    const recorder: MeasureText = (text, kind) => {
      if (kind === 'body') measured.push(text);
      return text.length;
    };
    naturalWidths(['value'], [[null], [], [true], [12345678901234567890n], ['a\r\nb']], recorder);
    expect(measured).toEqual(['', '', 'true', '12345678901234567890', 'a b']);
  });

  test('a value of megabytes is measured by what the cell shows: its start and its size', () => {
    const measured: string[] = [];
    const recorder: MeasureText = (text, kind) => {
      if (kind === 'body') measured.push(text);
      return text.length;
    };
    const huge = 'x'.repeat(10 * 1024 * 1024);
    // Once among the rows measured in full, once far below them.
    const data = rows(MEASURED_ROWS + 100, (index) => (index === 3 || index === MEASURED_ROWS + 50 ? huge : 'short'));
    naturalWidths(['value'], data, recorder);
    const longest = Math.max(...measured.map((text) => text.length));
    expect(longest).toBe(PREVIEW_LENGTH + ' … 10 MB'.length);
    expect(measured).toContain(`${'x'.repeat(PREVIEW_LENGTH)} … 10 MB`);
  });

  test('fractional measures round up so the text is never cut', () => {
    expect(naturalWidths(['v'], [['x']], () => 100.2)).toEqual([natural(101)]);
  });

  test('each column on its own, by place, also when names repeat', () => {
    const data: ResultRow[] = [[7, 'twelve chars', 'a longer one, twenty']];
    expect(naturalWidths(['id', 'note', 'id'], data, byLength)).toEqual([natural(20), natural(96), natural(160)]);
  });

  test('rows added in batches give the widths of the rows taken at once', () => {
    const data = rows(5000, (index) => (index === 3210 ? 'x'.repeat(70) : 'y'.repeat(5 + (index % 50))));
    const batched = new NaturalWidths(['value'], byLength);
    for (const end of [100, 1000, 2500, 5000]) batched.add(rowsReader(data), end);
    expect(batched.widths()).toEqual(naturalWidths(['value'], data, byLength));
  });

  const longText = 'x'.repeat(60);
  test.each<[string, number, number]>([
    ['just below the measured rows', MEASURED_ROWS, 5000],
    ['far below, first of many longer-than-average texts', MEASURED_ROWS + 1, 5000],
    ['far below, the very last row', 99_999, 100_000],
  ])('a long text %s is found', (_name, at, count) => {
    // Texts of many lengths below the measured rows, so many candidates compete.
    const data = rows(count, (index) => (index === at ? longText : 'y'.repeat(5 + (index % 50))));
    expect(naturalWidths(['value'], data, byLength)).toEqual([natural(60 * 8)]);
  });

  test('below the measured rows, short texts do not outweigh a long one', () => {
    const data = rows(3000, (index) => (index === 1500 ? longText : index % 2 === 0 ? 'zz' : null));
    expect(naturalWidths(['value'], data, byLength)).toEqual([natural(60 * 8)]);
  });
});

describe('rowWindow', () => {
  // Rows of 24 px below a 26 px header, a 240 px viewport, two rows of overscan.
  const at = (scrollTop: number, rowCount: number) => rowWindow(scrollTop, 240, 26, 24, rowCount, 2);
  test.each([
    ['the top', 0, 1000, { first: 0, end: 11 }],
    ['a row scrolled under the header', 26 + 24, 1000, { first: 0, end: 13 }],
    ['half way, between rows', 26 + 500 * 24 + 10, 1000, { first: 498, end: 513 }],
    ['the end', 26 + 1000 * 24 - 240, 1000, { first: 988, end: 1000 }],
    ['beyond the end (the rows shrank under the scroll position)', 1_000_000, 10, { first: 7, end: 10 }],
    ['fewer rows than fit', 0, 3, { first: 0, end: 3 }],
    ['no rows', 0, 0, { first: 0, end: 0 }],
  ])('%s', (_name, scrollTop, rowCount, expected) => {
    expect(at(scrollTop, rowCount)).toEqual(expected);
  });

  test('an area not laid out yet shows nothing', () => {
    expect(rowWindow(0, 0, 26, 24, 1000, 2)).toEqual({ first: 0, end: 0 });
  });
});

describe('a scroll range scaled past what engines lay out', () => {
  // Rows of 24 px under a 26 px header in an area 600 px high.
  const scaleOf = (rowCount: number) => scrollScale(rowCount, 24, 600, 26);

  test('below the limit the rows scroll as laid out', () => {
    const scale = scaleOf(100_000);
    expect(scale).toMatchObject({ bodyHeight: 2_400_000, ratio: 1 });
    expect([scale.toRows(12_345), scale.toArea(12_345)]).toEqual([12_345, 12_345]);
  });

  test('five million rows: a body the engines lay out, whose ends are the rows\' ends', () => {
    const scale = scaleOf(5_000_000);
    expect(scale.bodyHeight).toBe(MAX_BODY_HEIGHT);
    const areaEnd = MAX_BODY_HEIGHT + 26 - 600;
    const rowsEnd = 5_000_000 * 24 + 26 - 600;
    expect(scale.toRows(0)).toBe(0);
    expect(scale.toRows(areaEnd)).toBeCloseTo(rowsEnd, 3);
    expect(scale.toArea(rowsEnd)).toBeCloseTo(areaEnd, 3);
    // The last row's bottom meets the area's at the last scroll position.
    const visible = rowWindow(scale.toRows(areaEnd), 600, 26, 24, 5_000_000, 0);
    expect(visible.end).toBe(5_000_000);
  });

  test.each([0, 1, 2_500_000, 3_141_592, 4_999_999])('row %i is brought whole into view from either side', (row) => {
    const scale = scaleOf(5_000_000);
    for (const from of [0, MAX_BODY_HEIGHT]) {
      const top = scrollToRow(row, from, 600, 26, 24, scale);
      const areaTop = top ?? from;
      const rowsTop = scale.toRows(areaTop);
      // In whole pixels, as an engine keeps the scroll position.
      expect(Number.isInteger(areaTop)).toBe(true);
      expect(row * 24).toBeGreaterThanOrEqual(rowsTop);
      expect(row * 24 + 24).toBeLessThanOrEqual(rowsTop + 600 - 26 + 1e-6);
      expect(scrollToRow(row, areaTop, 600, 26, 24, scale)).toBeNull();
    }
  });

  test('a key moves by what it asks or up to a pixel of the area less, at least a pixel', () => {
    const scale = scaleOf(5_000_000);
    const from = 7_000_000;
    for (const rows of [24, -24, 550, -550]) {
      const to = scrolledBy(from, rows, scale);
      expect(Number.isInteger(to)).toBe(true);
      const moved = scale.toRows(to) - scale.toRows(from);
      expect(Math.sign(moved)).toBe(Math.sign(rows));
      // Never further than asked, and short of it by less than one of the area's pixels.
      expect(Math.abs(moved)).toBeLessThanOrEqual(Math.abs(rows) + 1e-6);
      expect(Math.abs(moved)).toBeGreaterThan(Math.abs(rows) - scale.ratio);
    }
    const unscaled = scaleOf(1000);
    expect(scrolledBy(100, 24, unscaled)).toBe(124);
  });
});
