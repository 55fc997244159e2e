// The results grid's pure rules: what a cell shows, how wide each column is
// and where a dragged column ends. No DOM here, so they are tested directly.
import { rowsReader, type CellReader, type ResultRow, type ResultValue } from '../../core/results/resultDocument';
import { longValueSize, previewText } from '../../core/results/resultFormats';

export const MIN_COLUMN_WIDTH = 150;
// Left and right padding of every cell, and the line at a cell's right edge.
export const CELL_SIDE_PADDING = 16;
export const CELL_RIGHT_LINE = 1;

// One line per cell: line breaks and tabs show as spaces; numbers (bigints
// included) as their decimal text, flags as true or false. A long value shows
// its start, and beside it its size (cellSize).
export const cellText = previewText;
export const cellSize = longValueSize;

// A cell's text as its width is measured: its start and its size for a long one.
function shownText(value: ResultValue | undefined): string {
  const size = cellSize(value);
  return size === null ? cellText(value) : `${cellText(value)} … ${size}`;
}

// A column's width: fixed after a drag, flexible (null) until then.
export type ColumnWidth = number | null;

// Lays the flexible columns out equally at max(150, min(W, S / n)), where W is
// the widest flexible column's natural width and S the visible width less the
// fixed columns.
export function layoutColumns(natural: readonly number[], widths: readonly ColumnWidth[], visibleWidth: number): number[] {
  let fixedTotal = 0;
  let flexibleCount = 0;
  let widest = 0;
  widths.forEach((width, index) => {
    if (width === null) {
      flexibleCount += 1;
      widest = Math.max(widest, natural[index] ?? 0);
    } else {
      fixedTotal += width;
    }
  });
  const share = flexibleCount === 0 ? 0 : (visibleWidth - fixedTotal) / flexibleCount;
  const flexible = Math.max(MIN_COLUMN_WIDTH, Math.min(widest, share));
  return widths.map((width) => width ?? flexible);
}

// The width a dragged column takes so that its right edge follows the pointer:
// x is the pointer in the table's coordinates, left the column's left edge.
export function draggedWidth(x: number, left: number): number {
  return Math.max(MIN_COLUMN_WIDTH, x - left);
}

export function columnLeft(widths: readonly number[], index: number): number {
  let left = 0;
  for (let i = 0; i < index; i += 1) left += widths[i] ?? 0;
  return left;
}

// Rows measured in full from the top; below them only each column's longest
// texts are measured. Text width grows with its length, so the widest cell is
// among those in all but contrived cases, and a 100,000-row result is laid out
// without measuring a million texts.
export const MEASURED_ROWS = 200;
export const LONGEST_PER_COLUMN = 16;

export type MeasureText = (text: string, kind: 'header' | 'body') => number;

// Each column's natural width: what its widest cell, header included, needs to
// show in full with its padding and line. Rows may come in batches: each
// `add` measures only what the rows since the last one bring.
export class NaturalWidths {
  private readonly widest: number[];
  // Per column, the longest texts below the rows measured in full, and the
  // length a text must exceed to join them.
  private readonly longest: string[][];
  private readonly floor: number[];
  private seen = 0;

  constructor(
    private readonly columns: readonly string[],
    private readonly measure: MeasureText,
  ) {
    this.widest = columns.map((name) => measure(name, 'header'));
    this.longest = columns.map((): string[] => []);
    this.floor = columns.map(() => 0);
  }

  // Takes in the rows from the last call's end up to `count`.
  add(cell: CellReader, count: number): void {
    const { columns, measure, widest } = this;
    const head = Math.min(count, MEASURED_ROWS);
    for (let i = this.seen; i < head; i += 1) {
      for (let column = 0; column < columns.length; column += 1) {
        widest[column] = Math.max(widest[column] as number, measure(shownText(cell(i, column)), 'body'));
      }
    }
    this.collectLongest(cell, Math.max(head, this.seen), count);
    this.seen = count;
    this.longest.forEach((texts, column) => {
      for (const text of texts) widest[column] = Math.max(widest[column] as number, measure(shownText(text), 'body'));
    });
  }

  widths(): number[] {
    return this.widest.map((width) => Math.ceil(width) + CELL_SIDE_PADDING + CELL_RIGHT_LINE);
  }

  // Each column's longest texts of rows `from` to `to`, by character count, in
  // one pass over the rows.
  private collectLongest(cell: CellReader, from: number, to: number): void {
    const { longest, floor } = this;
    const width = this.columns.length;
    for (let i = from; i < to; i += 1) {
      for (let column = 0; column < width; column += 1) {
        const value = cell(i, column);
        // Numbers and flags are short; only texts can hide a wide cell far down.
        if (typeof value !== 'string' || value.length <= (floor[column] as number)) continue;
        const kept = longest[column] as string[];
        kept.push(value);
        if (kept.length > LONGEST_PER_COLUMN) {
          kept.sort((a, b) => b.length - a.length);
          kept.length = LONGEST_PER_COLUMN;
          floor[column] = (kept[LONGEST_PER_COLUMN - 1] as string).length;
        }
      }
    }
  }
}

export function naturalWidths(columns: readonly string[], rows: readonly ResultRow[], measure: MeasureText): number[] {
  const natural = new NaturalWidths(columns, measure);
  natural.add(rowsReader(rows), rows.length);
  return natural.widths();
}

// The rows a scrolled area shows, with a few more either side so a small
// scroll finds them drawn: [first, end). Rows have one fixed height, so the
// window is found by division; no per-row bookkeeping grows with the result.
export interface RowWindow {
  first: number;
  end: number;
}

export function rowWindow(
  scrollTop: number,
  viewportHeight: number,
  bodyTop: number,
  rowHeight: number,
  rowCount: number,
  overscan: number,
): RowWindow {
  if (rowCount <= 0 || viewportHeight <= 0) return { first: 0, end: 0 };
  const top = Math.max(0, scrollTop - bodyTop);
  const bottom = Math.max(0, scrollTop + viewportHeight - bodyTop);
  const first = Math.max(0, Math.min(rowCount - 1, Math.floor(top / rowHeight)) - overscan);
  const end = Math.min(rowCount, Math.ceil(bottom / rowHeight) + overscan);
  return { first, end: Math.max(first, end) };
}

// The tallest the grid's body is laid out. Engines lay elements out only to
// about 33.5 million pixels (their layout units are 1/64 px in 32 bits), which
// rows of 24 px pass at 1.4 million rows, and a transform past 2^24 px loses
// whole pixels. A taller result gets a scaled scroll range: the area scrolls
// over this height, and each of its scroll positions stands for one of the
// rows' own, in proportion, so the first and the last row stay in reach.
export const MAX_BODY_HEIGHT = 15_000_000;

export interface ScrollScale {
  // The body's height as laid out: the rows' own, up to MAX_BODY_HEIGHT.
  bodyHeight: number;
  // How many of the rows' pixels one pixel of the area's scroll stands for
  // (1 while the rows fit).
  ratio: number;
  // The rows' scroll position for the area's, and back.
  toRows(areaTop: number): number;
  toArea(rowsTop: number): number;
}

// The scale of an area `viewportHeight` high showing `rowCount` rows under a
// header: at the area's last scroll position the rows are at their last, too.
export function scrollScale(
  rowCount: number,
  rowHeight: number,
  viewportHeight: number,
  headerHeight: number,
  maxBodyHeight = MAX_BODY_HEIGHT,
): ScrollScale {
  const rowsHeight = rowCount * rowHeight;
  const areaRange = maxBodyHeight + headerHeight - viewportHeight;
  if (rowsHeight <= maxBodyHeight || areaRange <= 0) {
    return { bodyHeight: rowsHeight, ratio: 1, toRows: (top) => top, toArea: (top) => top };
  }
  const ratio = (rowsHeight + headerHeight - viewportHeight) / areaRange;
  return { bodyHeight: maxBodyHeight, ratio, toRows: (top) => top * ratio, toArea: (top) => top / ratio };
}

// The area's scroll position that shows row `row` whole, moving as little as
// possible from `areaTop`; null when it is in view already. Rounded towards
// the row, so that a scaled position, kept in whole pixels, still shows it.
export function scrollToRow(
  row: number,
  areaTop: number,
  viewportHeight: number,
  headerHeight: number,
  rowHeight: number,
  scale: ScrollScale,
): number | null {
  const top = scale.toRows(areaTop);
  const rowTop = row * rowHeight;
  const visible = viewportHeight - headerHeight;
  if (rowTop < top) return Math.floor(scale.toArea(rowTop));
  if (rowTop + rowHeight > top + visible) return Math.ceil(scale.toArea(rowTop + rowHeight - visible));
  return null;
}

// Where a key that scrolls by `rows` pixels of the rows takes the area, in
// whole pixels: never further than asked, so a page leaves nothing unseen,
// and at least one pixel, so a scaled range still moves.
export function scrolledBy(areaTop: number, rows: number, scale: ScrollScale): number {
  if (rows === 0) return areaTop;
  const target = scale.toArea(scale.toRows(areaTop) + rows);
  return rows > 0 ? Math.max(areaTop + 1, Math.floor(target)) : Math.min(areaTop - 1, Math.ceil(target));
}
