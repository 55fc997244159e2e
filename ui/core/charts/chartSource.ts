// A result as a chart reads it: the same source for as long as its rows stay
// the same, so that what is read of it once (its columns' profiles, the last
// chart's data) is kept with it, and its columns are read as the arrays the
// result keeps rather than cell by cell.
import type { QueryResult } from '../results/queryResult';
import type { ChartSource } from './columnProfile';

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
