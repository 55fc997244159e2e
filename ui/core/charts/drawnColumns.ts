// A column's values as the doubles a chart draws, read once per source and
// kept: a million texts become one Float64Array in one pass, and switching
// to the same result's chart again, or picking another chart of the same
// columns, reads none of them again. NaN stands for a value not drawn; why
// (no value, or one no axis holds) is asked of the value itself, rarely.
import type { QueryResult } from '../results/queryResult';
import { columnValuesOf, drawnNumber, drawnTime, type ChartSource } from './columnProfile';

export type DrawnAs = 'time' | 'number';

const drawnBySource = new WeakMap<ChartSource, Map<string, Float64Array>>();

export function drawnColumn(source: ChartSource, column: number, as: DrawnAs): Float64Array {
  let kept = drawnBySource.get(source);
  if (kept === undefined) drawnBySource.set(source, (kept = new Map()));
  const key = `${as} ${column}`;
  let drawn = kept.get(key);
  if (drawn === undefined || drawn.length !== source.rowCount) kept.set(key, (drawn = readDrawn(source, column, as)));
  return drawn;
}

function readDrawn(source: ChartSource, column: number, as: DrawnAs): Float64Array {
  const values = columnValuesOf(source, column);
  const drawn = new Float64Array(source.rowCount);
  const read = as === 'time' ? drawnTime : drawnNumber;
  for (let row = 0; row < drawn.length; row += 1) {
    const value = values[row];
    // Numbers, the most common values of all, need no reading.
    if (typeof value === 'number') drawn[row] = Number.isFinite(value) && as === 'number' ? value : Number.NaN;
    else drawn[row] = read(value) ?? Number.NaN;
  }
  return drawn;
}

// A result as a chart reads it: the same source for as long as its rows stay
// the same, so what was read of it is kept with it.
const sourceByResult = new WeakMap<QueryResult, ChartSource>();

export function chartSourceOf(result: QueryResult): ChartSource {
  const kept = sourceByResult.get(result);
  if (kept !== undefined && kept.rowCount === result.rowCount && kept.types === result.types) return kept;
  const source: ChartSource = {
    columns: result.columns ?? [],
    types: result.types,
    rowCount: result.rowCount,
    value: result.value,
    column: (index) => result.column(index),
  };
  sourceByResult.set(result, source);
  return source;
}
