// Which chart a result gets when the Chart view opens, and which columns the
// user may put on its axes: times and numbers make lines, labels and numbers
// bars, two numbers a scatter, one number a histogram; a third column of few
// labels makes series. A choice the user made is kept under a key of the
// columns' names and types, so the same query charts the same way again.
import { isLabels, isSeries, type ColumnProfile } from './columnProfile';

export type ChartKind = 'line' | 'bar' | 'scatter' | 'histogram';

export const CHART_KINDS: readonly { kind: ChartKind; text: string }[] = [
  { kind: 'line', text: 'Line' },
  { kind: 'bar', text: 'Bars' },
  { kind: 'scatter', text: 'Scatter' },
  { kind: 'histogram', text: 'Histogram' },
];

// Column indexes; a histogram has no y.
export interface ChartChoice {
  kind: ChartKind;
  x: number;
  y: number | null;
  series: number | null;
}

export type ChartPick = { choice: ChartChoice } | { refusal: string };

export interface AxisCandidates {
  x: number[];
  y: number[];
  series: number[];
}

// The columns that fit each place of a kind of chart.
export function axisCandidates(kind: ChartKind, profiles: readonly ColumnProfile[]): AxisCandidates {
  const indexes = (fits: (profile: ColumnProfile) => boolean) => profiles.filter(fits).map((profile) => profile.index);
  const numbers = indexes((profile) => profile.kind === 'number');
  const xFits: Record<ChartKind, (profile: ColumnProfile) => boolean> = {
    line: (profile) => profile.kind === 'time' || profile.kind === 'number',
    bar: (profile) => isLabels(profile) || profile.kind === 'time' || profile.kind === 'number',
    scatter: (profile) => profile.kind === 'number' || profile.kind === 'time',
    histogram: (profile) => profile.kind === 'number',
  };
  return {
    x: indexes(xFits[kind]),
    y: kind === 'histogram' ? [] : numbers,
    series: kind === 'histogram' ? [] : indexes(isSeries),
  };
}

// The first of `candidates` not already used, else the first at all.
function firstFree(candidates: readonly number[], used: readonly (number | null)[]): number | null {
  return candidates.find((index) => !used.includes(index)) ?? candidates[0] ?? null;
}

// A choice of `kind` keeping as much of `wanted` as fits; null when the
// result has no columns for that kind.
export function fitChoice(
  kind: ChartKind,
  profiles: readonly ColumnProfile[],
  wanted: Partial<Omit<ChartChoice, 'kind'>> = {},
): ChartChoice | null {
  const candidates = axisCandidates(kind, profiles);
  const keep = (index: number | null | undefined, among: readonly number[]) =>
    index !== null && index !== undefined && among.includes(index) ? index : null;
  const wantedY = keep(wanted.y, candidates.y);
  const x = keep(wanted.x, candidates.x) ?? firstFree(candidates.x, [wantedY]);
  if (x === null) return null;
  if (kind === 'histogram') return { kind, x, y: null, series: null };
  const y = (wantedY !== x ? wantedY : null) ?? firstFree(candidates.y, [x]);
  if (y === null || y === x) return null;
  const series = wanted.series === undefined ? null : keep(wanted.series, candidates.series);
  return { kind, x, y, series: series === x || series === y ? null : series };
}

// The chart a result gets by default, or why it gets none.
export function chooseChart(profiles: readonly ColumnProfile[], rowCount: number): ChartPick {
  if (profiles.length === 0) return { refusal: 'This result has no columns to chart.' };
  if (rowCount === 0) return { refusal: 'This result has no rows to chart.' };
  const numbers = profiles.filter((profile) => profile.kind === 'number');
  const times = profiles.filter((profile) => profile.kind === 'time');
  const labels = profiles.filter(isLabels);
  const seriesAfter = (...used: number[]) =>
    profiles.find((profile) => isSeries(profile) && !used.includes(profile.index))?.index ?? null;
  const [firstNumber, secondNumber] = numbers;
  if (firstNumber === undefined) {
    return {
      refusal:
        'A chart needs a column of numbers, and this result has none: its columns are ' +
        kindsSaid(profiles) +
        '.',
    };
  }
  const [time] = times;
  if (time !== undefined) {
    return { choice: { kind: 'line', x: time.index, y: firstNumber.index, series: seriesAfter() } };
  }
  const [label] = labels;
  if (label !== undefined) {
    return { choice: { kind: 'bar', x: label.index, y: firstNumber.index, series: seriesAfter(label.index) } };
  }
  if (secondNumber !== undefined) {
    return { choice: { kind: 'scatter', x: firstNumber.index, y: secondNumber.index, series: seriesAfter() } };
  }
  return { choice: { kind: 'histogram', x: firstNumber.index, y: null, series: null } };
}

function kindsSaid(profiles: readonly ColumnProfile[]): string {
  const said = new Set(
    profiles.map((profile) =>
      profile.kind === 'text'
        ? profile.distinct === null
          ? 'texts with too many different values to label'
          : 'texts'
        : profile.kind === 'time'
          ? 'dates or times'
          : 'values that cannot be drawn',
    ),
  );
  return [...said].join(', ');
}

// The key a choice is kept under: the columns' names and types, hashed to a
// short text (FNV-1a) since a result may have hundreds of columns.
export function choiceKey(columns: readonly string[], types: readonly number[] | null): string {
  const text = JSON.stringify(columns.map((name, index) => [name, types?.[index] ?? null]));
  let hash = 0x811c9dc5;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return `chart-choice-${hash.toString(16).padStart(8, '0')}-${columns.length}`;
}

export function encodeChoice(choice: ChartChoice): string {
  return JSON.stringify(choice);
}

// A kept choice, if it still fits these columns (a hash may collide, and a
// text column may since have too many values for series).
export function decodeChoice(text: string | null, profiles: readonly ColumnProfile[]): ChartChoice | null {
  if (text === null) return null;
  let kept: unknown;
  try {
    kept = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof kept !== 'object' || kept === null) return null;
  const { kind, x, y, series } = kept as Record<string, unknown>;
  if (!CHART_KINDS.some((known) => known.kind === kind)) return null;
  const index = (value: unknown) => (typeof value === 'number' && Number.isInteger(value) ? value : null);
  const fitted = fitChoice(kind as ChartKind, profiles, { x: index(x) ?? -1, y: index(y), series: index(series) });
  if (fitted === null || fitted.x !== index(x) || (fitted.kind !== 'histogram' && fitted.y !== index(y))) return null;
  return fitted;
}

// Choices are kept for the column sets most recently chosen for, so that the
// store does not grow with every result ever charted. The keys in use are
// listed, oldest first, under one key of their own.
export const KEPT_CHOICES_LIMIT = 200;
export const KEPT_CHOICES_KEY = 'chart-choices';

export function readKeptKeys(text: string | null): string[] {
  if (text === null) return [];
  try {
    const keys: unknown = JSON.parse(text);
    return Array.isArray(keys) ? keys.filter((key): key is string => typeof key === 'string' && key.startsWith('chart-choice-')) : [];
  } catch {
    return [];
  }
}

// The kept keys once `key` is chosen (moved to the end), and the oldest ones
// that fall out beyond the limit.
export function keepKey(keys: readonly string[], key: string, limit = KEPT_CHOICES_LIMIT): { keys: string[]; dropped: string[] } {
  const kept = [...keys.filter((known) => known !== key), key];
  const over = Math.max(0, kept.length - limit);
  return { keys: kept.slice(over), dropped: kept.slice(0, over) };
}
