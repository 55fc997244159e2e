// One query's result as it arrives: the columns first, then rows batch by
// batch, then the end. Views subscribe and draw what is in so far; the rows
// list grows in place, so each batch costs only its own rows.
import { ResultLineReader, type ResultEnd, type ResultRow } from './resultDocument';

export type ResultListener = () => void;

// Records how long a stage of the result path took, as a performance measure
// ("result: parse", "result: widths") the benchmark reads. Never fails.
export function recordStage(name: string, startedAt: number): void {
  try {
    performance.measure(name, { start: startedAt, end: performance.now() });
  } catch {
    // A browser without measure options: the figure is missing, nothing else.
  }
}

export class QueryResult {
  // Null until the columns are known.
  columns: string[] | null = null;
  readonly rows: ResultRow[] = [];
  end: ResultEnd | null = null;
  // From the start of the run to its end, in milliseconds.
  elapsedMs: number | null = null;
  private readonly startedAt = performance.now();
  private readonly listeners = new Set<ResultListener>();
  // Changes with every change, for useSyncExternalStore.
  private version = 0;

  subscribe = (listener: ResultListener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): number => this.version;

  describe(columns: string[]): void {
    this.columns = columns;
    this.changed();
  }

  append(rows: readonly ResultRow[]): void {
    // push(...rows) would overflow the stack for large batches.
    for (const row of rows) this.rows.push(row);
    this.changed();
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

export interface ReadResult {
  columns: string[];
  rows: ResultRow[];
  end: ResultEnd;
}

// A whole run's lines at once (tests, fixtures). A missing last line reads as
// the empty text does.
export function readResultLines(lines: readonly string[]): ReadResult {
  const reader = new ResultLineReader();
  let columns: string[] = [];
  const rows: ResultRow[] = [];
  for (const line of lines) {
    const read = reader.read(line);
    if (read.kind === 'columns') columns = read.columns;
    else if (read.kind === 'rows') for (const row of read.rows) rows.push(row);
    else return { columns, rows, end: read.end };
  }
  return { columns, rows, end: JSON.parse('') as never };
}
