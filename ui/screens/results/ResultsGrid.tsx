// The last result as a table: a sticky header, columns the user can widen by
// dragging, and only the rows in view drawn, so large results stay quick.
import './ResultsGrid.css';

import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type RefObject,
} from 'react';
import { flushSync } from 'react-dom';

import { recordStage } from '../../core/common/stageTimes';
import type { CellReader, ResultValue } from '../../core/results/resultDocument';
import { sortKindOf } from '../../core/results/columnTypes';
import { IncrementalSort, nextSort, type SortKey } from '../../core/results/resultOrder';
import { GridContextMenu, type CopyFormat } from './ResultMenus';
import {
  bounds,
  contains,
  coversWholeRows,
  movedSelection,
  selectAll,
  singleCell,
  type CellPoint,
  type GridSelection,
} from './gridSelection';
import {
  cellSize,
  cellText,
  columnLeft,
  draggedWidth,
  layoutColumns,
  MEASURED_ROWS,
  NaturalWidths,
  rowWindow,
  scrolledBy,
  scrollScale,
  scrollToRow,
  type ColumnWidth,
  type MeasureText,
  type ScrollScale,
} from './gridLayout';

export interface ResultsGridProps {
  columns: string[];
  // The values; a new reader is a new result. The result may grow while it
  // arrives: `rowCount` says how far.
  cell: CellReader;
  rowCount: number;
  // The columns' PostgreSQL type ids when the worker names them: exact
  // decimals and money then sort by value.
  types?: readonly number[] | null;
  // Copies the cells at the given result rows and columns (Ctrl+C, the context menu).
  onCopy?: (request: CopyRequest) => void;
  // The order the grid shows the rows in, after each change: the sort key,
  // and the result rows in that order (null while unsorted).
  onOrderChange?: (order: ShownOrder) => void;
}

export interface ShownOrder {
  key: SortKey | null;
  rows: Uint32Array | null;
}

// What to copy: result row indexes in the order shown, result columns in order.
export interface CopyRequest {
  format: CopyFormat;
  rowIndexes: ArrayLike<number>;
  columnIndexes: number[];
  // Whole rows were selected: tab-separated text then starts with the header.
  wholeRows: boolean;
}

// Every line is one text line of 16 px with 4 px above and below.
const ROW_HEIGHT = 24;
// The header row adds its lines above and below.
const HEADER_HEIGHT = ROW_HEIGHT + 2;

// Measures with a canvas in the grid's own font; far cheaper than laying out
// cells. Without a canvas (a test DOM) a rough per-character width stands in.
function textMeasurer(element: HTMLElement): MeasureText {
  const context = document.createElement('canvas').getContext('2d');
  const family = getComputedStyle(element).fontFamily || 'sans-serif';
  if (!context) return (text) => text.length * 7;
  const fonts = { header: `500 12px ${family}`, body: `400 12px ${family}` };
  let current = '';
  // Results repeat their values (flags, names, dates); each text is measured once.
  const measured = { header: new Map<string, number>(), body: new Map<string, number>() };
  return (text, kind) => {
    const known = measured[kind].get(text);
    if (known !== undefined) return known;
    if (current !== fonts[kind]) {
      current = fonts[kind];
      context.font = current;
    }
    const width = context.measureText(text).width;
    measured[kind].set(text, width);
    return width;
  };
}

// The visible width inside the scroll bars, kept current as the window changes.
function useVisibleWidth(element: RefObject<HTMLDivElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const area = element.current;
    if (!area) return;
    setWidth(area.clientWidth);
    const observer = new ResizeObserver(() => setWidth(area.clientWidth));
    observer.observe(area);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

// Follows the pointer anywhere in the window from the press on a handle to
// the release of any button. The column's left edge is read again at every
// move: flexible columns before it change width as it does.
function useColumnDrag(
  area: RefObject<HTMLDivElement | null>,
  laidOut: RefObject<number[]>,
  setWidth: (column: number, width: number) => void,
) {
  const [drag, setDrag] = useState<number | null>(null);
  useEffect(() => {
    if (drag === null) return;
    const onMove = (event: MouseEvent) => {
      const element = area.current;
      if (!element) return;
      const x = event.clientX - element.getBoundingClientRect().left + element.scrollLeft;
      setWidth(drag, draggedWidth(x, columnLeft(laidOut.current, drag)));
    };
    const onUp = () => setDrag(null);
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [drag, area, laidOut, setWidth]);
  return { dragging: drag !== null, startDrag: setDrag };
}

// How far each key moves the focused grid area; a page keeps one row of the
// last page in view. The engines differ in what they scroll by themselves.
const KEY_STEP = 40;
export function keyScroll(
  key: string,
  area: { clientHeight: number; scrollHeight: number; scrollWidth: number },
): { top?: number; left?: number; to?: 'start' | 'end' } | null {
  const page = Math.max(ROW_HEIGHT, area.clientHeight - HEADER_HEIGHT - ROW_HEIGHT);
  switch (key) {
    case 'ArrowDown':
      return { top: ROW_HEIGHT };
    case 'ArrowUp':
      return { top: -ROW_HEIGHT };
    case 'ArrowRight':
      return { left: KEY_STEP };
    case 'ArrowLeft':
      return { left: -KEY_STEP };
    case 'PageDown':
    case ' ':
      return { top: page };
    case 'PageUp':
      return { top: -page };
    case 'Home':
      return { to: 'start' };
    case 'End':
      return { to: 'end' };
    default:
      return null;
  }
}

// The steps are the rows' pixels: on a scaled scroll range (more rows than
// fit a body an engine lays out) they become fewer of the area's, so a key
// still moves by a row or a page.
function scrollAreaByKey(event: ReactKeyboardEvent<HTMLDivElement>, scale: ScrollScale): void {
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const area = event.currentTarget;
  const move = keyScroll(event.key, area);
  if (!move) return;
  event.preventDefault();
  if (move.to === 'start') area.scrollTop = 0;
  else if (move.to === 'end') area.scrollTop = area.scrollHeight;
  else {
    if (move.top) area.scrollTop = scrolledBy(area.scrollTop, move.top, scale);
    if (move.left) area.scrollLeft += move.left;
  }
}

const scaleFor = (rowCount: number, viewportHeight: number) =>
  scrollScale(rowCount, ROW_HEIGHT, viewportHeight, HEADER_HEIGHT);

// Rows are placed from an anchor row a few thousand rows apart, so the rows'
// own offsets stay small and a row that stays in view keeps its props while
// the area scrolls.
const ANCHOR_ROWS = 4096;

// The rows the area shows, found again when it scrolls or changes size. The
// update is drawn in the same frame as the scroll, so no blank rows flash.
// `shift` is how far the rows' own scroll position is ahead of the area's.
const OVERSCAN = 4;
function useRowWindow(area: RefObject<HTMLDivElement | null>, rowCount: number) {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    const read = () => {
      const next = { top: element.scrollTop, height: element.clientHeight };
      setView((last) => (last.top === next.top && last.height === next.height ? last : next));
    };
    read();
    const onScroll = () => flushSync(read);
    element.addEventListener('scroll', onScroll, { passive: true });
    const observer = new ResizeObserver(read);
    observer.observe(element);
    return () => {
      element.removeEventListener('scroll', onScroll);
      observer.disconnect();
    };
  }, [area]);
  const scale = scaleFor(rowCount, view.height);
  const rowsTop = scale.toRows(view.top);
  const rows = rowWindow(rowsTop, view.height, HEADER_HEIGHT, ROW_HEIGHT, rowCount, OVERSCAN);
  return { ...rows, scale, shift: rowsTop - view.top };
}

interface GridRowProps {
  // The row's place in the grid as shown, and the result row it shows there.
  index: number;
  // Its offset from the rows' anchor, in pixels.
  top: number;
  resultRow: number;
  cell: CellReader;
  columnCount: number;
  widths: number[];
  // The selected columns of this row, from…to (-1 when none), and the focused one.
  selectedFrom: number;
  selectedTo: number;
  focusedColumn: number;
}

function cellClass(value: ResultValue | undefined, long: boolean, selected: boolean, focused: boolean): string {
  let name = 'grid-cell';
  if (value === null) name += ' grid-cell--null';
  if (long) name += ' grid-cell--long';
  if (selected) name += ' grid-cell--selected';
  if (focused) name += ' grid-cell--focus';
  return name;
}

// Rows that stay in view while scrolling are not drawn again.
const GridRow = memo(function GridRow(props: GridRowProps) {
  const { index, top, resultRow, cell, columnCount, widths, selectedFrom, selectedTo, focusedColumn } = props;
  const cells = [];
  for (let column = 0; column < columnCount; column += 1) {
    const value = cell(resultRow, column);
    const size = cellSize(value);
    const selected = column >= selectedFrom && column <= selectedTo;
    cells.push(
      <div
        className={cellClass(value, size !== null, selected, column === focusedColumn)}
        role="cell"
        aria-colindex={column + 1}
        aria-selected={selected || undefined}
        key={column}
        style={{ width: widths[column] }}
      >
        {value === null ? (
          'NULL'
        ) : size === null ? (
          cellText(value)
        ) : (
          // The start of a long value, cut where the cell ends, and its size always in view.
          <>
            <span className="grid-cell-start">{cellText(value)}</span>
            <span className="grid-cell-size">… {size}</span>
          </>
        )}
      </div>,
    );
  }
  return (
    <div
      className={index % 2 === 1 ? 'grid-row grid-row--even' : 'grid-row'}
      role="row"
      aria-rowindex={index + 2}
      style={{ transform: `translateY(${top}px)` }}
    >
      {cells}
    </div>
  );
});

// The column a header click sorts by, and the rows in that order. A new
// result sorts again; rows that arrive after the click are merged into the
// order (IncrementalSort), so a redraw while they come costs only theirs.
function useSortedRows(columns: string[], cell: CellReader, rowCount: number, types: readonly number[] | null) {
  const [sort, setSort] = useState<{ cell: CellReader; key: SortKey | null }>({ cell, key: null });
  const key = sort.cell === cell ? sort.key : null;
  const sorter = useMemo(
    () =>
      key === null || key.column >= columns.length ? null : new IncrementalSort(key.direction, sortKindOf(types?.[key.column])),
    [key, columns, cell, types],
  );
  const order = useMemo(() => {
    if (sorter === null || key === null) return null;
    const started = performance.now();
    const sorted = sorter.extend((row) => cell(row, key.column), rowCount);
    recordStage('result: sort', started);
    return sorted;
  }, [sorter, key, cell, rowCount]);
  const sortBy = (column: number) => setSort({ cell, key: nextSort(key, column) });
  return { key, order, sortBy };
}

export function ResultsGrid({ columns, cell, rowCount, types = null, onCopy, onOrderChange }: ResultsGridProps) {
  const areaRef = useRef<HTMLDivElement>(null);
  const visibleWidth = useVisibleWidth(areaRef);
  const [widths, setWidths] = useState<{ columns: string[]; cell: CellReader; values: ColumnWidth[] }>(() => ({
    columns,
    cell,
    values: columns.map(() => null),
  }));
  // A new result makes every column flexible again, even with the same names.
  const current =
    widths.columns === columns && widths.cell === cell ? widths.values : columns.map((): ColumnWidth => null);
  if (current !== widths.values) setWidths({ columns, cell, values: current });

  const [measure, setMeasure] = useState<MeasureText | null>(null);
  useLayoutEffect(() => {
    if (areaRef.current) setMeasure(() => textMeasurer(areaRef.current as HTMLElement));
  }, []);
  // Widths follow the rows as batches arrive until the user starts reading
  // (scrolls or drags a handle); from then on the columns stay where they are.
  const reading = useRef(false);
  const tracker = useMemo(() => (measure ? new NaturalWidths(columns, measure) : null), [columns, cell, measure]);
  const natural = useMemo(() => {
    if (!tracker) return null;
    if (!reading.current || rowCount <= MEASURED_ROWS) {
      const started = performance.now();
      tracker.add(cell, rowCount);
      recordStage('result: widths', started);
    }
    return tracker.widths();
  }, [tracker, cell, rowCount]);
  const laidOut = useMemo(
    () => (natural ? layoutColumns(natural, current, visibleWidth) : []),
    [natural, current, visibleWidth],
  );
  const tableWidth = laidOut.reduce((sum, width) => sum + width, 0);
  const laidOutRef = useRef(laidOut);
  laidOutRef.current = laidOut;

  const setColumnWidth = useMemo(
    () => (column: number, width: number) =>
      setWidths((state) => ({ ...state, values: state.values.map((value, i) => (i === column ? width : value)) })),
    [],
  );
  const { dragging, startDrag } = useColumnDrag(areaRef, laidOutRef, setColumnWidth);
  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const startReading = () => (reading.current = true);
    area.addEventListener('scroll', startReading, { once: true, passive: true });
    return () => area.removeEventListener('scroll', startReading);
  }, []);

  const shown = useRowWindow(areaRef, columns.length === 0 ? 0 : rowCount);
  const { key: sortKey, order, sortBy } = useSortedRows(columns, cell, rowCount, types);
  const reportOrder = useRef(onOrderChange);
  reportOrder.current = onOrderChange;
  useEffect(() => reportOrder.current?.({ key: sortKey, rows: order }), [sortKey, order]);
  const resultRowAt = (index: number) => (order ? (order[index] as number) : index);

  // The selection belongs to one result; a new one starts without.
  const [selectionState, setSelectionState] = useState<{ cell: CellReader; value: GridSelection | null }>({
    cell,
    value: null,
  });
  const selection = selectionState.cell === cell ? selectionState.value : null;
  const setSelection = (value: GridSelection | null) => setSelectionState({ cell, value });
  const lastDraggedAt = useRef(-Infinity);
  // The cell a context menu was opened on: "Copy value" copies that one.
  const contextPoint = useRef<CellPoint | null>(null);

  const scrollIntoView = (point: CellPoint) => {
    const area = areaRef.current;
    if (!area) return;
    const scale = scaleFor(rowCount, area.clientHeight);
    const top = scrollToRow(point.row, area.scrollTop, area.clientHeight, HEADER_HEIGHT, ROW_HEIGHT, scale);
    if (top !== null) area.scrollTop = top;
    const left = columnLeft(laidOut, point.column);
    const width = laidOut[point.column] ?? 0;
    if (left < area.scrollLeft) area.scrollLeft = left;
    else if (left + width > area.scrollLeft + area.clientWidth) area.scrollLeft = left + width - area.clientWidth;
  };

  const copy = (format: CopyFormat, only?: CellPoint) => {
    const chosen = only ? singleCell(only) : selection;
    if (!chosen || !onCopy) return;
    const { top, bottom, left, right } = bounds(chosen);
    const rowIndexes = new Uint32Array(bottom - top + 1);
    for (let i = 0; i < rowIndexes.length; i += 1) rowIndexes[i] = resultRowAt(top + i);
    const columnIndexes = Array.from({ length: right - left + 1 }, (_, i) => left + i);
    onCopy({ format, rowIndexes, columnIndexes, wholeRows: coversWholeRows(chosen, columns.length) });
  };

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    // Keys typed in a menu or a field inside keep their meaning.
    if (event.target !== event.currentTarget) return;
    const command = event.ctrlKey || event.metaKey;
    if (command && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'a') {
      event.preventDefault();
      setSelection(selectAll(rowCount, columns.length));
      return;
    }
    if (command && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 'c') {
      if (!selection) return;
      event.preventDefault();
      copy('tsv');
      return;
    }
    if (selection && !command && !event.altKey) {
      const area = event.currentTarget;
      const pageRows = Math.max(1, Math.floor((area.clientHeight - HEADER_HEIGHT) / ROW_HEIGHT) - 1);
      const moved = movedSelection(selection, event.key, event.shiftKey, {
        rowCount,
        columnCount: columns.length,
        pageRows,
      });
      if (moved) {
        event.preventDefault();
        setSelection(moved);
        scrollIntoView(moved.focus);
        return;
      }
      if (event.key === 'Escape') {
        setSelection(null);
        return;
      }
    }
    scrollAreaByKey(event, scaleFor(rowCount, event.currentTarget.clientHeight));
  };

  // A press on a cell selects it; with Shift, the rectangle from the last
  // anchor. The area takes the focus, so the keys work on the selection.
  const pointAt = (target: EventTarget): CellPoint | null => {
    const element = (target as HTMLElement).closest?.('.grid-cell');
    const row = element?.parentElement?.getAttribute('aria-rowindex');
    const column = element?.getAttribute('aria-colindex');
    if (!row || !column) return null;
    return { row: Number(row) - 2, column: Number(column) - 1 };
  };
  const onBodyMouseDown = (event: ReactMouseEvent) => {
    const point = pointAt(event.target);
    if (!point) return;
    contextPoint.current = point;
    if (event.button === 2 && contains(selection, point.row, point.column)) return;
    if (event.button !== 0 && event.button !== 2) return;
    if (event.shiftKey) {
      // Shift grows the block of cells, not a text selection across them.
      event.preventDefault();
      window.getSelection()?.removeAllRanges();
    }
    areaRef.current?.focus({ preventScroll: true });
    setSelection(event.shiftKey && selection && event.button === 0 ? { anchor: selection.anchor, focus: point } : singleCell(point));
  };

  const onHeaderClick = (column: number) => (event: ReactMouseEvent) => {
    // The end of a column drag is not a click on the header.
    if ((event.target as HTMLElement).classList.contains('grid-resize-handle')) return;
    if (performance.now() - lastDraggedAt.current < 300 || dragging) return;
    sortBy(column);
  };

  const onHandleDown = (column: number) => (event: ReactMouseEvent) => {
    // Any button starts a drag; no text selection or focus change with it.
    event.preventDefault();
    event.stopPropagation();
    reading.current = true;
    startDrag(column);
  };
  // A drag's release on a header would read as a click on it just after.
  const wasDragging = useRef(false);
  useEffect(() => {
    if (wasDragging.current && !dragging) lastDraggedAt.current = performance.now();
    wasDragging.current = dragging;
  }, [dragging]);

  // A statement without a result set: an empty white area.
  if (columns.length === 0) return <div ref={areaRef} className="results-grid" role="region" aria-label="Results" />;

  // The rows in view are a run of consecutive indexes, so the index modulo the
  // run's length names each one uniquely; a row that leaves hands its elements
  // to the one that enters, and a jump updates texts instead of building rows.
  const windowLength = shown.end - shown.first;
  const anchor = shown.first - (shown.first % ANCHOR_ROWS);
  const visibleRows: number[] = [];
  for (let index = shown.first; index < shown.end; index += 1) visibleRows.push(index);
  const template = laidOut.map((width) => `${width}px`).join(' ');
  const selected = selection ? bounds(selection) : null;
  const ariaSort = (column: number) =>
    sortKey?.column === column ? sortKey.direction : undefined;
  return (
    // The area takes the keyboard focus, so the keys scroll it (or move the
    // selection) in every engine; the table tells assistive technology the
    // whole result's size, though only the rows in view are drawn.
    <GridContextMenu onCopy={(format) => copy(format)} onCopyValue={() => {
        const point = contextPoint.current ?? selection?.focus;
        if (point) copy('value', point);
      }}>
      <div
        ref={areaRef}
        className="results-grid"
        role="region"
        aria-label="Results"
        tabIndex={0}
        onKeyDown={onKeyDown}
      >
        {natural && (
          <div
            className={dragging ? 'grid-table grid-table--resizing' : 'grid-table'}
            role="table"
            aria-label="Results"
            aria-rowcount={rowCount + 1}
            aria-colcount={columns.length}
            style={{ width: tableWidth }}
          >
            <div className="grid-header" role="row" aria-rowindex={1} style={{ gridTemplateColumns: template }}>
              {columns.map((name, index) => (
                <div
                  className="grid-header-cell"
                  role="columnheader"
                  aria-colindex={index + 1}
                  aria-sort={ariaSort(index)}
                  key={index}
                  title={`Sort by ${name}`}
                  onClick={onHeaderClick(index)}
                >
                  <span className="grid-cell-text">
                    {name}
                    {sortKey?.column === index && (
                      <span className="grid-sort-mark" aria-hidden>
                        {sortKey.direction === 'ascending' ? ' ▲' : ' ▼'}
                      </span>
                    )}
                  </span>
                  <div className="grid-resize-handle" aria-hidden onMouseDown={onHandleDown(index)} />
                </div>
              ))}
            </div>
            <div
              className="grid-body selectable"
              role="rowgroup"
              style={{ height: shown.scale.bodyHeight }}
              onMouseDown={onBodyMouseDown}
            >
              <div className="grid-rows" role="presentation" style={{ transform: `translateY(${anchor * ROW_HEIGHT - shown.shift}px)` }}>
                {visibleRows.map((index) => {
                  const inRows = selected !== null && index >= selected.top && index <= selected.bottom;
                  return (
                    <GridRow
                      key={index % windowLength}
                      index={index}
                      top={(index - anchor) * ROW_HEIGHT}
                      resultRow={resultRowAt(index)}
                      cell={cell}
                      columnCount={columns.length}
                      widths={laidOut}
                      selectedFrom={inRows ? selected.left : -1}
                      selectedTo={inRows ? selected.right : -1}
                      focusedColumn={selection?.focus.row === index ? selection.focus.column : -1}
                    />
                  );
                })}
              </div>
            </div>
          </div>
        )}
      </div>
    </GridContextMenu>
  );
}
