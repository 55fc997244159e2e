// What a chart draws, read from the result for one choice of columns: points
// of lines and scatters (with the row each came from, so a tooltip can show
// the exact value), bars with exact totals, a histogram's bins. Rows without
// a value are left out and counted; long lines are thinned to keep their
// shape, and whatever is left out or added up is said in a note under the
// chart, so the picture never passes for more than it is.
import { timedStage } from '../common/stageTimes';
import type { ResultValue } from '../results/resultDocument';
import { plainText } from '../results/resultFormats';
import type { SortKey } from '../results/resultOrder';
import type { ChartChoice } from './chartChoice';
import { columnValuesOf, drawnNumber, drawnTime, type ChartSource, type ColumnProfile } from './columnProfile';
import { ExactSum } from './exactSum';
import { largestTriangleThreeBuckets } from './lttb';

// More points than this per line are thinned (LTTB): a chart is at most a
// couple of thousand pixels wide, and more points only slow the drawing.
export const LINE_POINT_LIMIT = 4000;
// A scatter draws each point; past this many it draws an even sample.
export const SCATTER_POINT_LIMIT = 200_000;
// Bars past this many are the largest ones, the rest added up as "Other".
export const BAR_LIMIT = 50;
export const OTHER_LABEL = 'Other';
const HISTOGRAM_BIN_LIMIT = 50;

export interface PointSeries {
  // The series column's value, or null for the one series of a chart without.
  name: string | null;
  x: Float64Array;
  y: Float64Array;
  // The result row of each point.
  rows: Uint32Array;
}

export interface BarSeries {
  name: string | null;
  // One per label; null where the series has no row of that label.
  values: (number | null)[];
  exact: (string | null)[];
}

export interface HistogramBin {
  from: number;
  to: number;
  count: number;
}

interface ChartBase {
  xName: string;
  yName: string | null;
  seriesName: string | null;
  // Drawn points, bars or bins, and the rows they stand for.
  drawn: number;
  rowsShown: number;
  notes: string[];
}

export type ChartData = ChartBase &
  (
    | { kind: 'line' | 'scatter'; xAxis: 'time' | 'value'; series: PointSeries[] }
    | { kind: 'bar'; labels: string[]; series: BarSeries[] }
    | { kind: 'histogram'; bins: HistogramBin[] }
  );

// How the grid shows the rows: a sorted grid sorts the bars.
export interface GridOrder {
  key: SortKey | null;
  rows: ArrayLike<number> | null;
}

const count = new Intl.NumberFormat('en-US');

// Rows left out, by why.
class Skipped {
  withoutValue = 0;
  notDrawable = 0;

  notes(): string[] {
    const notes: string[] = [];
    if (this.withoutValue > 0) {
      notes.push(
        this.withoutValue === 1
          ? '1 row without a value is not shown.'
          : `${count.format(this.withoutValue)} rows without a value are not shown.`,
      );
    }
    if (this.notDrawable > 0) {
      const rows = this.notDrawable === 1 ? '1 row' : `${count.format(this.notDrawable)} rows`;
      notes.push(`${rows} with values no axis can hold (NaN, infinity, years BC) ${this.notDrawable === 1 ? 'is' : 'are'} not shown.`);
    }
    return notes;
  }

  // A value read for drawing: null (counted) when it is not there to draw.
  read<T>(value: unknown, drawn: T | null): T | null {
    if (drawn !== null) return drawn;
    this.count(value);
    return null;
  }

  // A value not drawn, counted by why.
  count(value: unknown): void {
    if (value === null || value === undefined) this.withoutValue += 1;
    else this.notDrawable += 1;
  }
}

function identity(length: number): Uint32Array {
  const rows = new Uint32Array(length);
  for (let row = 0; row < length; row += 1) rows[row] = row;
  return rows;
}

export function chartData(
  source: ChartSource,
  profiles: readonly ColumnProfile[],
  choice: ChartChoice,
  order: GridOrder | null = null,
): ChartData {
  const names = {
    xName: source.columns[choice.x] ?? '',
    yName: choice.y === null ? null : (source.columns[choice.y] ?? ''),
    seriesName: choice.series === null ? null : (source.columns[choice.series] ?? ''),
  };
  switch (choice.kind) {
    case 'line':
    case 'scatter':
      return { ...names, ...pointChart(source, profiles, choice) };
    case 'bar':
      return { ...names, ...barChart(source, profiles, choice, order) };
    case 'histogram':
      return { ...names, ...histogram(source, choice.x) };
  }
}

function xReader(profiles: readonly ColumnProfile[], column: number) {
  return profiles[column]?.kind === 'time' ? drawnTime : drawnNumber;
}

type DrawnAs = 'time' | 'number';

function drawnAs(profiles: readonly ColumnProfile[], column: number): DrawnAs {
  return profiles[column]?.kind === 'time' ? 'time' : 'number';
}

// A value as the double drawn, NaN when it is not drawn. Numbers, the most
// common values of all, need no reading.
function drawnValue(value: ResultValue | undefined, as: DrawnAs): number {
  if (typeof value === 'number') return as === 'number' && Number.isFinite(value) ? value : Number.NaN;
  return (as === 'time' ? drawnTime(value) : drawnNumber(value)) ?? Number.NaN;
}

// A column's values as the doubles drawn (NaN where not drawn), each kind
// in a loop of its own: a loop calling one reader is one the engine's
// compiler makes fast sooner than one calling either.
function drawnTimes(values: ArrayLike<ResultValue | undefined>, length: number): Float64Array {
  const drawn = new Float64Array(length);
  for (let row = 0; row < length; row += 1) drawn[row] = drawnTime(values[row]) ?? Number.NaN;
  return drawn;
}

function drawnNumbers(values: ArrayLike<ResultValue | undefined>, length: number): Float64Array {
  const drawn = new Float64Array(length);
  for (let row = 0; row < length; row += 1) {
    const value = values[row];
    drawn[row] = typeof value === 'number' ? (Number.isFinite(value) ? value : Number.NaN) : (drawnNumber(value) ?? Number.NaN);
  }
  return drawn;
}

function drawnColumn(values: ArrayLike<ResultValue | undefined>, length: number, as: DrawnAs): Float64Array {
  return timedStage(`chart: read a ${as} column`, () => (as === 'time' ? drawnTimes(values, length) : drawnNumbers(values, length)));
}

function seriesOf(source: ChartSource, column: number | null, row: number): string | null | undefined {
  if (column === null) return null;
  const value = source.value(row, column);
  return value === null || value === undefined ? undefined : plainText(value);
}

interface PointLists {
  x: Float64Array;
  y: Float64Array;
  rows: Uint32Array;
}

// Each row's series as a number: the index of its name in `names`, or -1 for
// a row without one. A chart without series has one, unnamed.
function seriesIndexes(source: ChartSource, column: number | null): { names: (string | null)[]; ofRow: (row: number) => number } {
  if (column === null) return { names: [null], ofRow: () => 0 };
  const values = columnValuesOf(source, column);
  const names: string[] = [];
  const indexes = new Map<string, number>();
  return {
    names,
    ofRow: (row) => {
      const value = values[row];
      if (value === null || value === undefined) return -1;
      const name = plainText(value);
      let index = indexes.get(name);
      if (index === undefined) {
        indexes.set(name, (index = names.length));
        names.push(name);
      }
      return index;
    },
  };
}

// The points of each series, in the order series first have a point: x and
// y are read a column at a time, one pass over the rows keeps the points
// into arrays as long as the result, then (with series) each series' points
// go into arrays of their own size.
function collectPoints(source: ChartSource, profiles: readonly ColumnProfile[], choice: ChartChoice, skipped: Skipped) {
  const as = drawnAs(profiles, choice.x);
  const xValues = columnValuesOf(source, choice.x);
  const yValues = columnValuesOf(source, choice.y ?? choice.x);
  const xs = drawnColumn(xValues, source.rowCount, as);
  const ys = drawnColumn(yValues, source.rowCount, 'number');
  const series = seriesIndexes(source, choice.series);
  const all: PointLists = { x: new Float64Array(source.rowCount), y: new Float64Array(source.rowCount), rows: new Uint32Array(source.rowCount) };
  const pointSeries = choice.series === null ? null : new Int32Array(source.rowCount);
  const counts: number[] = [];
  const firstSeen: number[] = [];
  let length = 0;
  for (let row = 0; row < source.rowCount; row += 1) {
    const index = series.ofRow(row);
    if (index < 0) {
      skipped.withoutValue += 1;
      continue;
    }
    const x = xs[row] as number;
    if (Number.isNaN(x)) {
      skipped.count(xValues[row]);
      continue;
    }
    const y = ys[row] as number;
    if (Number.isNaN(y)) {
      skipped.count(yValues[row]);
      continue;
    }
    all.x[length] = x;
    all.y[length] = y;
    all.rows[length] = row;
    if (pointSeries !== null) pointSeries[length] = index;
    length += 1;
    const before = counts[index] ?? 0;
    if (before === 0) firstSeen.push(index);
    counts[index] = before + 1;
  }
  const collected = new Map<string | null, PointLists>();
  if (pointSeries === null) {
    if (length > 0) collected.set(null, { x: all.x.subarray(0, length), y: all.y.subarray(0, length), rows: all.rows.subarray(0, length) });
    return collected;
  }
  const lists = series.names.map((_, index): PointLists => {
    const size = counts[index] ?? 0;
    return { x: new Float64Array(size), y: new Float64Array(size), rows: new Uint32Array(size) };
  });
  const filled = new Uint32Array(series.names.length);
  for (let point = 0; point < length; point += 1) {
    const index = pointSeries[point] as number;
    const into = lists[index] as PointLists;
    const at = filled[index] as number;
    into.x[at] = all.x[point] as number;
    into.y[at] = all.y[point] as number;
    into.rows[at] = all.rows[point] as number;
    filled[index] = at + 1;
  }
  for (const index of firstSeen) collected.set(series.names[index] as string | null, lists[index] as PointLists);
  return collected;
}

// A line goes left to right whatever order the rows came in; rows usually
// come ordered already, and then nothing is sorted.
function sortedByX(lists: PointLists): PointLists {
  const { x } = lists;
  let ascending = true;
  for (let index = 1; index < x.length && ascending; index += 1) ascending = (x[index - 1] as number) <= (x[index] as number);
  if (ascending) return lists;
  return picked(lists, identity(x.length).sort((a, b) => (x[a] as number) - (x[b] as number) || a - b));
}

function picked(lists: PointLists, indexes: ArrayLike<number>): PointLists {
  const length = indexes.length;
  const chosen: PointLists = { x: new Float64Array(length), y: new Float64Array(length), rows: new Uint32Array(length) };
  for (let at = 0; at < length; at += 1) {
    const index = indexes[at] as number;
    chosen.x[at] = lists.x[index] as number;
    chosen.y[at] = lists.y[index] as number;
    chosen.rows[at] = lists.rows[index] as number;
  }
  return chosen;
}

function everyNth(length: number, step: number): Uint32Array {
  return Uint32Array.from({ length: Math.ceil(length / step) }, (_, index) => index * step);
}

function pointChart(source: ChartSource, profiles: readonly ColumnProfile[], choice: ChartChoice) {
  const skipped = new Skipped();
  const collected = timedStage('chart: points', () => collectPoints(source, profiles, choice, skipped));
  const kind = choice.kind === 'line' ? ('line' as const) : ('scatter' as const);
  let total = 0;
  for (const lists of collected.values()) total += lists.x.length;
  const scatterStep = kind === 'scatter' && total > SCATTER_POINT_LIMIT ? Math.ceil(total / SCATTER_POINT_LIMIT) : 1;
  const series: PointSeries[] = [];
  let drawn = 0;
  for (const [name, all] of collected) {
    let lists = all;
    if (kind === 'line') {
      lists = timedStage('chart: sorted', () => sortedByX(lists));
      if (lists.x.length > LINE_POINT_LIMIT) {
        lists = timedStage('chart: thinned', () => picked(lists, largestTriangleThreeBuckets(lists.x, lists.y, LINE_POINT_LIMIT)));
      }
    } else if (scatterStep > 1) {
      lists = picked(lists, everyNth(lists.x.length, scatterStep));
    }
    drawn += lists.x.length;
    series.push({ name, ...lists });
  }
  const notes = skipped.notes();
  if (drawn < total) {
    notes.push(
      kind === 'line'
        ? `Drawn with ${count.format(drawn)} of ${count.format(total)} points, chosen to keep the line's shape (downsampled).`
        : `Drawn with every ${ordinal(scatterStep)} point: ${count.format(drawn)} of ${count.format(total)}.`,
    );
  }
  const xAxis = profiles[choice.x]?.kind === 'time' ? ('time' as const) : ('value' as const);
  return { kind, xAxis, series, drawn, rowsShown: total, notes };
}

function ordinal(step: number): string {
  const tens = step % 100;
  const suffix = tens >= 11 && tens <= 13 ? 'th' : ({ 1: 'st', 2: 'nd', 3: 'rd' } as Record<number, string>)[step % 10] ?? 'th';
  return `${count.format(step)}${suffix}`;
}

interface BarGroup {
  label: string;
  // The x value of its first row, to order labels that are times or numbers.
  position: number | null;
  sums: Map<string | null, ExactSum>;
  total: number;
}

function barChart(source: ChartSource, profiles: readonly ColumnProfile[], choice: ChartChoice, order: GridOrder | null) {
  const skipped = new Skipped();
  const y = choice.y ?? choice.x;
  const groups = new Map<string, BarGroup>();
  const seriesNames: (string | null)[] = [];
  const readPosition = profiles[choice.x]?.kind === 'text' ? null : xReader(profiles, choice.x);
  let rowsShown = 0;
  const rows = order?.rows && order.rows.length === source.rowCount ? order.rows : identity(source.rowCount);
  for (let at = 0; at < rows.length; at += 1) {
    const row = rows[at] as number;
    const xValue = source.value(row, choice.x);
    const yValue = source.value(row, y);
    const name = seriesOf(source, choice.series, row);
    if (xValue === null || xValue === undefined || name === undefined) {
      skipped.withoutValue += 1;
      continue;
    }
    if (skipped.read(yValue, drawnNumber(yValue)) === null) continue;
    const label = plainText(xValue);
    let group = groups.get(label);
    if (!group) groups.set(label, (group = { label, position: readPosition?.(xValue) ?? null, sums: new Map(), total: 0 }));
    let sum = group.sums.get(name);
    if (!sum) {
      group.sums.set(name, (sum = new ExactSum()));
      if (!seriesNames.includes(name)) seriesNames.push(name);
    }
    sum.add(yValue);
    rowsShown += 1;
  }
  for (const group of groups.values()) {
    group.total = 0;
    for (const sum of group.sums.values()) group.total += sum.toNumber();
  }
  const ordered = orderedBars([...groups.values()], readPosition !== null, choice, order?.key ?? null);
  const notes = skipped.notes();
  // One bar per label and series: rows beyond that were added to others.
  let barCount = 0;
  for (const group of groups.values()) barCount += group.sums.size;
  if (rowsShown > barCount) {
    notes.push(`Rows with the same ${source.columns[choice.x] ?? ''} are added up: ${count.format(rowsShown)} rows in ${count.format(barCount)} bars.`);
  }
  const { shown, rest } = largestBars(ordered);
  if (rest.length > 0) {
    notes.push(`The ${BAR_LIMIT} largest of ${count.format(ordered.length)} bars are shown; the other ${count.format(rest.length)} are added up as "${OTHER_LABEL}".`);
  }
  const series: BarSeries[] = seriesNames.map((name) => {
    const sums = shown.map((group) => group.sums.get(name) ?? null);
    if (rest.length > 0) {
      const other = new ExactSum();
      for (const group of rest) {
        const sum = group.sums.get(name);
        if (sum) other.add(sum.text());
      }
      sums.push(other.count > 0 ? other : null);
    }
    return { name, values: sums.map((sum) => sum?.toNumber() ?? null), exact: sums.map((sum) => sum?.text() ?? null) };
  });
  const labels = shown.map((group) => group.label);
  if (rest.length > 0) labels.push(OTHER_LABEL);
  return { kind: 'bar' as const, labels, series, drawn: labels.length, rowsShown, notes };
}

// Bars follow the grid's order when it is sorted: by their totals when the
// grid is sorted by the values, else in the order the grid shows their rows.
// Unsorted, labels go by value, largest first, and times or numbers on the
// x axis go in their own order.
function orderedBars(groups: BarGroup[], positioned: boolean, choice: ChartChoice, key: SortKey | null): BarGroup[] {
  if (key !== null && key.column === choice.y) {
    const sign = key.direction === 'ascending' ? 1 : -1;
    return groups.sort((a, b) => sign * (a.total - b.total));
  }
  if (key !== null) return groups;
  if (positioned) return groups.sort((a, b) => (a.position ?? Infinity) - (b.position ?? Infinity));
  return groups.sort((a, b) => b.total - a.total);
}

// The BAR_LIMIT largest bars in the order given, and the rest.
function largestBars(groups: readonly BarGroup[]): { shown: BarGroup[]; rest: BarGroup[] } {
  if (groups.length <= BAR_LIMIT) return { shown: [...groups], rest: [] };
  const largest = new Set([...groups].sort((a, b) => b.total - a.total).slice(0, BAR_LIMIT));
  return { shown: groups.filter((group) => largest.has(group)), rest: groups.filter((group) => !largest.has(group)) };
}

// A bin width of 1, 2 or 5 times a power of ten, so bin edges read as round
// numbers; whole numbers never get bins narrower than 1.
function niceWidth(span: number, bins: number, whole: boolean): number {
  const raw = span / bins;
  const power = 10 ** Math.floor(Math.log10(raw));
  const width = [1, 2, 5, 10].map((step) => step * power).find((step) => step >= raw) ?? raw;
  return whole ? Math.max(1, Math.ceil(width)) : width;
}

function histogram(source: ChartSource, column: number) {
  const skipped = new Skipped();
  const columnValues = columnValuesOf(source, column);
  const read = new Float64Array(source.rowCount);
  let length = 0;
  let whole = true;
  for (let row = 0; row < source.rowCount; row += 1) {
    const value = drawnValue(columnValues[row], 'number');
    if (Number.isNaN(value)) {
      skipped.count(columnValues[row]);
      continue;
    }
    read[length] = value;
    length += 1;
    whole &&= Number.isInteger(value);
  }
  const values = read.subarray(0, length);
  const bins: HistogramBin[] = [];
  if (values.length > 0) {
    let min = Infinity;
    let max = -Infinity;
    for (const value of values) {
      if (value < min) min = value;
      if (value > max) max = value;
    }
    const wanted = Math.min(HISTOGRAM_BIN_LIMIT, Math.max(1, Math.ceil(Math.sqrt(values.length))));
    const width = max === min ? (whole ? 1 : Math.abs(min) || 1) : niceWidth(max - min, wanted, whole);
    const start = Math.floor(min / width) * width;
    const binCount = Math.max(1, Math.floor((max - start) / width) + 1);
    const counts = new Uint32Array(binCount);
    for (const value of values) counts[Math.min(binCount - 1, Math.floor((value - start) / width))]! += 1;
    counts.forEach((binRows, index) => bins.push({ from: start + index * width, to: start + (index + 1) * width, count: binRows }));
  }
  return { kind: 'histogram' as const, bins, drawn: bins.length, rowsShown: values.length, notes: skipped.notes() };
}

const KIND_WORDS: Record<ChartData['kind'], string> = {
  line: 'Line chart',
  bar: 'Bar chart',
  scatter: 'Scatter chart',
  histogram: 'Histogram',
};

const LABELS_SAID = 10;

// The chart in words, for screen readers and anyone who cannot see it.
export function describeChart(data: ChartData): string {
  const parts: string[] = [];
  if (data.kind === 'histogram') {
    parts.push(`${KIND_WORDS.histogram} of ${data.xName}: ${count.format(data.drawn)} bins of ${count.format(data.rowsShown)} values.`);
  } else {
    const unit = data.kind === 'bar' ? 'bars' : 'points';
    // Bars are read in order: their labels, as far as a listener would follow.
    const labels =
      data.kind === 'bar' && data.labels.length > 0
        ? `: ${data.labels.slice(0, LABELS_SAID).join(', ')}${data.labels.length > LABELS_SAID ? ', …' : ''}`
        : '';
    parts.push(`${KIND_WORDS[data.kind]} of ${data.yName ?? ''} by ${data.xName}: ${count.format(data.drawn)} ${unit}${labels}.`);
    const named = data.series.flatMap((series) => (series.name === null ? [] : [series.name]));
    if (data.seriesName !== null && named.length > 0) {
      parts.push(`${named.length} series by ${data.seriesName}: ${named.join(', ')}.`);
    }
  }
  return [...parts, ...data.notes].join(' ');
}
