// One query's result as it arrives: the columns first, then rows batch by
// batch, then the end. Views subscribe and draw what is in so far; the
// columns grow in place, so each batch costs only its own rows.
import {
  ResultLineReader,
  type CellReader,
  type ResultEnd,
  type ResultRow,
  type ResultValue,
  type RowBatch,
} from './resultDocument';

export type ResultListener = () => void;

export class QueryResult {
  // Null until the columns are known.
  columns: string[] | null = null;
  // The columns' PostgreSQL type ids, when the worker names them.
  types: readonly number[] | null = null;
  // How many rows are in so far.
  rowCount = 0;
  end: ResultEnd | null = null;
  // From the start of the run to its end, in milliseconds.
  elapsedMs: number | null = null;
  // The values column by column: one flat array per column rather than an
  // array per row. A million-row result then holds a handful of arrays, not a
  // million small ones for the collector to walk again and again as it grows.
  private values: ResultValue[][] = [];
  private readonly startedAt = performance.now();
  private readonly listeners = new Set<ResultListener>();
  // Changes with every change, for useSyncExternalStore.
  private version = 0;

  subscribe = (listener: ResultListener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): number => this.version;

  describe(columns: string[], types: readonly number[] | null = null): void {
    this.columns = columns;
    this.types = types;
    this.values = columns.map((): ResultValue[] => []);
    this.changed();
  }

  // Takes a batch's columns as they are: the first batch's arrays become the
  // columns, later ones are copied onto their ends.
  append({ count, values }: RowBatch): void {
    values.forEach((batch, index) => {
      const column = this.values[index];
      if (column === undefined) return;
      if (this.rowCount === 0 && column.length === 0) {
        this.values[index] = batch;
        return;
      }
      for (let row = 0; row < count; row += 1) column.push(batch[row] as ResultValue);
    });
    this.rowCount += count;
    this.changed();
  }

  value: CellReader = (row, column) => (row < this.rowCount ? this.values[column]?.[row] : undefined);

  // One column's values, in row order.
  column(index: number): readonly ResultValue[] {
    return this.values[index] ?? [];
  }

  // The rows as arrays, built on demand: for small results read whole
  // (the catalogue), never for the grid.
  toRows(): ResultRow[] {
    const rows: ResultRow[] = [];
    for (let row = 0; row < this.rowCount; row += 1) rows.push(this.values.map((column) => column[row] as ResultValue));
    return rows;
  }

  finish(end: ResultEnd): void {
    this.end = end;
    this.elapsedMs = performance.now() - this.startedAt;
    if (end.error === null) this.columns ??= [];
    this.changed();
  }

  private changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }
}

// How often a view of the whole result redraws while rows are still coming:
// each redraw lays out and paints the grid again, and a batch every few
// milliseconds would spend the processor on frames nobody reads, slowing the
// rows that are still to come.
export const REDRAW_INTERVAL_MS = 250;

export interface RedrawStore {
  subscribe: (listener: ResultListener) => () => void;
  getSnapshot: () => number;
}

// The result's changes as a view redraws them: the columns, the first rows,
// and the end at once; more rows at most every `intervalMs`.
export function redrawStore(result: QueryResult, intervalMs = REDRAW_INTERVAL_MS): RedrawStore {
  let shown = result.getSnapshot();
  let shownAt = -Infinity;
  let shownRows = result.rowCount;
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    getSnapshot: () => shown,
    subscribe: (listener) => {
      const show = () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        shown = result.getSnapshot();
        shownAt = performance.now();
        shownRows = result.rowCount;
        listener();
      };
      const unsubscribe = result.subscribe(() => {
        const urgent = result.end !== null || shownRows === 0;
        const wait = shownAt + intervalMs - performance.now();
        if (urgent || wait <= 0) show();
        else timer ??= setTimeout(show, wait);
      });
      return () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        unsubscribe();
      };
    },
  };
}

export interface ReadResult {
  columns: string[];
  types: readonly number[] | null;
  rows: ResultRow[];
  end: ResultEnd;
}

// A whole run's lines at once (tests, fixtures). A missing last line reads as
// the empty text does.
export function readResultLines(lines: readonly string[]): ReadResult {
  const reader = new ResultLineReader();
  const result = new QueryResult();
  for (const line of lines) {
    const read = reader.read(line);
    if (read.kind === 'columns') result.describe(read.columns, read.types ?? null);
    else if (read.kind === 'rows') result.append(read);
    else return { columns: result.columns ?? [], types: result.types, rows: result.toRows(), end: read.end };
  }
  return { columns: result.columns ?? [], types: result.types, rows: result.toRows(), end: JSON.parse('') as never };
}
