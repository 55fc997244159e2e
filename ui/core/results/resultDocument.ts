// The worker's answer to a query in the form the front end asks for
// (RESULT_FORM=lines): JSON lines that come as the server sends rows.
//   {"columns":[…],"bigints":[…]}    the columns, before any row; a worker that
//                                     names their types adds "types":[oid,…]
//   {"count":n,"values":[[…],…]}      batches of n rows, column by column: one
//                                     array of n values per column, in column order
//   {"error":…,"cut":…,"command":…}   the end; an error voids the rows before it;
//                                     "connectFailed":true when no connection was made;
//                                     "statements" and "resultSets" when several gave rows
// Bigint columns, which the head lists, carry their digits as texts: those
// alone become exact integers (a bigint beyond 2^53), so no other value needs
// a slow parse. With the types named, dates and times become the server's own
// text again (columnTypes.ts); without them every value stays as it came.

import { serverTextConversion } from './columnTypes';
import { walkBatchLine, worthWalking } from './longLines';

export type ResultValue = null | boolean | number | bigint | string;
// One value per column, in the result's order: columns that share a name keep
// their own values.
export type ResultRow = ResultValue[];

// Reads one value of a result by row and column; undefined outside it.
export type CellReader = (row: number, column: number) => ResultValue | undefined;

// Rows as arrays read as a result is.
export function rowsReader(rows: readonly ResultRow[]): CellReader {
  return (row, column) => rows[row]?.[column];
}

export interface ResultEnd {
  error: string | null;
  // Reading stopped at the row limit; the server sent more.
  cut: boolean;
  // The server's command tag of a text without rows ("UPDATE 3").
  command: string | null;
  // The error is the connection's: no statement reached the server.
  connectFailed?: true;
  // When more than one statement gave a result set (the first is the one
  // read): how many statements ran, and how many gave one.
  several?: { statements: number; resultSets: number };
}

const NOT_A_RESULT = 'the worker answered with something other than a result document';

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A bigint's digits as the number they are: a plain number while a double
// holds it exactly, a bigint beyond.
export function exactInteger(digits: string): number | bigint {
  const value = Number(digits);
  return Number.isSafeInteger(value) ? value : BigInt(digits);
}

// A batch of rows as the worker sends them: `values[column][row]`.
export interface RowBatch {
  count: number;
  values: ResultValue[][];
}

export type ResultLine =
  | { kind: 'columns'; columns: string[]; types?: readonly number[] }
  | ({ kind: 'rows' } & RowBatch)
  | { kind: 'end'; end: ResultEnd };

// Reads one run's lines in order.
export class ResultLineReader {
  private bigints: number[] = [];
  private conversions: { column: number; convert: (value: string) => string }[] = [];
  private width = 0;

  read(line: string): ResultLine {
    if (worthWalking(line, this.width)) {
      const walked = walkBatchLine(line);
      if (walked !== null) return { kind: 'rows', ...this.batch(walked.count, walked.values) };
    }
    const parsed: unknown = JSON.parse(line);
    if (!isRecord(parsed)) throw new Error(NOT_A_RESULT);
    if ('values' in parsed) return { kind: 'rows', ...this.batch(parsed['count'], parsed['values']) };
    if ('columns' in parsed) return this.head(parsed['columns'], parsed['bigints'], parsed['types']);
    return { kind: 'end', end: readEnd(parsed) };
  }

  private head(columns: unknown, bigints: unknown, types: unknown): ResultLine {
    const valid =
      Array.isArray(columns) &&
      columns.every((name) => typeof name === 'string') &&
      Array.isArray(bigints) &&
      bigints.every((index) => Number.isInteger(index) && index >= 0 && index < columns.length) &&
      (types === undefined ||
        (Array.isArray(types) &&
          types.length === columns.length &&
          types.every((type) => Number.isSafeInteger(type) && type >= 0)));
    if (!valid) throw new Error(NOT_A_RESULT);
    this.bigints = bigints as number[];
    this.width = columns.length;
    if (types === undefined) return { kind: 'columns', columns: columns as string[] };
    this.conversions = (types as number[]).flatMap((type, column) => {
      const convert = serverTextConversion(type);
      return convert ? [{ column, convert }] : [];
    });
    return { kind: 'columns', columns: columns as string[], types: types as number[] };
  }

  private batch(count: unknown, values: unknown): RowBatch {
    const whole =
      Number.isSafeInteger(count) &&
      (count as number) >= 0 &&
      Array.isArray(values) &&
      values.length === this.width &&
      values.every((column) => Array.isArray(column) && column.length === count);
    if (!whole) throw new Error(NOT_A_RESULT);
    for (const index of this.bigints) {
      const column = (values as unknown[][])[index] as unknown[];
      for (let row = 0; row < column.length; row += 1) {
        const digits = column[row];
        if (typeof digits === 'string') column[row] = exactInteger(digits);
      }
    }
    for (const { column: index, convert } of this.conversions) {
      const column = (values as unknown[][])[index] as unknown[];
      for (let row = 0; row < column.length; row += 1) {
        const value = column[row];
        if (typeof value === 'string') column[row] = convert(value);
      }
    }
    return { count: count as number, values: values as ResultValue[][] };
  }
}

function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

function readEnd(parsed: Record<string, unknown>): ResultEnd {
  const { error, cut, command, connectFailed, statements, resultSets } = parsed;
  if (!(error === null || typeof error === 'string') || typeof cut !== 'boolean') throw new Error(NOT_A_RESULT);
  return {
    error,
    cut,
    command: typeof command === 'string' ? command : null,
    ...(connectFailed === true ? { connectFailed } : {}),
    ...(isCount(statements) && isCount(resultSets) && resultSets > 1 ? { several: { statements, resultSets } } : {}),
  };
}
