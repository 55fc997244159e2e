// The Chart view of a result: the chart chosen from its columns (or the
// user's choice for the same columns, kept), pickers for the kind and the
// axes, the chart drawn by ECharts in the theme's colours at the view's size,
// what was left out said below it, and the whole in words for screen readers.
import './ResultChart.css';

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';

import {
  axisCandidates,
  CHART_KINDS,
  choiceKey,
  chooseChart,
  decodeChoice,
  encodeChoice,
  fitChoice,
  keepKey,
  KEPT_CHOICES_KEY,
  readKeptKeys,
  type ChartChoice,
  type ChartKind,
} from '../../core/charts/chartChoice';
import { chartData, describeChart, type ChartData, type GridOrder } from '../../core/charts/chartData';
import { profileColumns, type ChartSource, type ColumnProfile } from '../../core/charts/columnProfile';
import { errorMessage, logError } from '../../core/common/log';
import { recordStage, timedStage } from '../../core/common/stageTimes';
import { plainText } from '../../core/results/resultFormats';
import { localValue } from '../../core/settings/localValue';
import { Select, type SelectItem } from '../../controls/Select';
import { chartOption, type ChartColors, type ExactText } from './chartOption';

type EChartsParts = typeof import('./echartsParts');
type ECharts = ReturnType<EChartsParts['init']>;

// The drawn chart as image files: PNG as base64, SVG as text.
export interface ChartImages {
  png(): string;
  svg(): string;
}

// The ECharts palette after the theme's own accent.
const SERIES_COLOURS = ['#91cc75', '#fac858', '#ee6666', '#73c0de', '#3ba272', '#fc8452', '#9a60b4', '#ea7ccc'];

function readColours(): ChartColors {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    text: read('--foreground', '#272727'),
    quietText: read('--text-secondary', '#6b7280'),
    line: read('--grid-line', '#dedede'),
    background: read('--background', '#ffffff'),
    palette: [read('--macos-primary', '#3774de'), ...SERIES_COLOURS],
  };
}

// The theme's colours, read again whenever the theme may have changed: the
// system's light or dark preference, or a class, style or attribute on the
// document's root or body that the theme hangs on.
function useChartColours(): ChartColors {
  const [colours, setColours] = useState(readColours);
  useEffect(() => {
    const update = () =>
      setColours((shown) => {
        const read = readColours();
        return JSON.stringify(read) === JSON.stringify(shown) ? shown : read;
      });
    const observer = new MutationObserver(update);
    observer.observe(document.documentElement, { attributes: true });
    observer.observe(document.body, { attributes: true });
    const scheme = matchMedia('(prefers-color-scheme: dark)');
    scheme.addEventListener('change', update);
    return () => {
      observer.disconnect();
      scheme.removeEventListener('change', update);
    };
  }, []);
  return colours;
}

// The charting library, loaded once: when a chart is first asked for (or
// about to be, the pointer on the Chart switch), never at start-up.
let library: EChartsParts | null = null;
let libraryLoading: Promise<EChartsParts> | null = null;

function loadLibrary(): Promise<EChartsParts> {
  libraryLoading ??= import('./echartsParts').then(
    (parts) => (library = parts),
    (error: unknown) => {
      // The next chart tries again.
      libraryLoading = null;
      throw error;
    },
  );
  return libraryLoading;
}

// The kept choices read so far, as the store holds them, by key: the store
// is read once per set of columns, and a choice made is known here at once.
const keptTexts = new Map<string, string | null>();
const keptReads = new Map<string, Promise<string | null>>();

function readKeptText(key: string): Promise<string | null> {
  let reading = keptReads.get(key);
  if (reading === undefined) {
    const started = performance.now();
    reading = localValue(key)
      .get()
      .then(
        (text) => {
          recordStage('chart: kept choice read', started);
          keptTexts.set(key, text);
          return text;
        },
        (error: unknown) => {
          keptReads.delete(key);
          throw error;
        },
      );
    keptReads.set(key, reading);
  }
  return reading;
}

// Starts what a chart of the source will wait for: the library and the
// choice kept for its columns. Called as the Chart view is asked for (or
// about to be), before it is drawn.
export function prepareChart(source: ChartSource | null): void {
  loadLibrary().catch((error: unknown) => logError('Loading the charting library failed', error));
  if (source === null) return;
  readKeptText(choiceKey(source.columns, source.types)).catch((error: unknown) =>
    logError('Reading the kept chart choice failed', error),
  );
}

// Choices are kept one after the other, so that two quick ones never list
// their keys over each other. What falls out goes first and the list before
// the choice: a store that fails half-way leaves a key listed without its
// choice, never a choice that no list will ever let go.
let keeping: Promise<void> = Promise.resolve();

function keepChoice(key: string, choice: ChartChoice) {
  const text = encodeChoice(choice);
  keptTexts.set(key, text);
  keptReads.set(key, Promise.resolve(text));
  keeping = keeping
    .then(async () => {
      const list = localValue(KEPT_CHOICES_KEY);
      const { keys, dropped } = keepKey(readKeptKeys(await list.get()), key);
      for (const old of dropped) {
        keptTexts.delete(old);
        keptReads.delete(old);
      }
      await Promise.all(dropped.map((old) => localValue(old).remove()));
      await list.set(JSON.stringify(keys));
      await localValue(key).set(text);
    })
    .catch((error: unknown) => logError('Keeping the chart choice failed', error));
}

// The chart shown: the choice kept for these columns, else the one chosen
// from them. A choice the user makes is kept at once.
function useChartChoice(source: ChartSource, profiles: readonly ColumnProfile[]) {
  const pick = useMemo(() => chooseChart(profiles, source.rowCount), [profiles, source.rowCount]);
  const key = useMemo(() => choiceKey(source.columns, source.types), [source.columns, source.types]);
  const [kept, setKept] = useState<{ key: string; choice: ChartChoice | null } | null>(null);
  // Known without waiting when these columns' choice was read before.
  const remembered = useMemo(
    () => (keptTexts.has(key) ? { key, choice: decodeChoice(keptTexts.get(key) ?? null, profiles) } : null),
    [key, profiles],
  );
  useEffect(() => {
    if (remembered !== null) return;
    let current = true;
    readKeptText(key)
      .then((text) => current && setKept({ key, choice: decodeChoice(text, profiles) }))
      .catch((error: unknown) => {
        logError('Reading the kept chart choice failed', error);
        if (current) setKept({ key, choice: null });
      });
    return () => {
      current = false;
    };
  }, [key, profiles, remembered]);
  const shown = kept !== null && kept.key === key ? kept : remembered;
  const loaded = shown !== null;
  const choice = shown?.choice ?? ('choice' in pick ? pick.choice : null);
  const choose = (next: ChartChoice) => {
    setKept({ key, choice: next });
    keepChoice(key, next);
  };
  return { loaded, choice, refusal: 'refusal' in pick ? pick.refusal : null, choose };
}

// The last chart's data of each source, so that coming back to a result's
// chart draws what was read of it before.
const lastData = new WeakMap<ChartSource, { choice: ChartChoice; order: GridOrder | null; data: ChartData }>();

function sameChoice(a: ChartChoice, b: ChartChoice): boolean {
  return a.kind === b.kind && a.x === b.x && a.y === b.y && a.series === b.series;
}

function sameOrder(a: GridOrder | null, b: GridOrder | null): boolean {
  if (a === null || b === null) return a === b;
  return a.rows === b.rows && a.key?.column === b.key?.column && a.key?.direction === b.key?.direction;
}

function dataOf(source: ChartSource, profiles: readonly ColumnProfile[], choice: ChartChoice, order: GridOrder | null): ChartData {
  const last = lastData.get(source);
  if (last !== undefined && sameChoice(last.choice, choice) && sameOrder(last.order, order)) return last.data;
  const data = timedStage('chart: data', () => chartData(source, profiles, choice, order));
  lastData.set(source, { choice, order, data });
  return data;
}

const NO_SERIES = '-';

function ChartPickers({
  choice,
  profiles,
  onChoose,
}: {
  choice: ChartChoice;
  profiles: readonly ColumnProfile[];
  onChoose: (choice: ChartChoice) => void;
}) {
  const candidates = axisCandidates(choice.kind, profiles);
  const columnItems = (indexes: readonly number[]): SelectItem[] =>
    indexes.map((index) => ({ value: String(index), text: profiles[index]?.name ?? '' }));
  const kinds = CHART_KINDS.filter(({ kind }) => fitChoice(kind, profiles) !== null).map(({ kind, text }) => ({ value: kind, text }));
  const change = (wanted: Partial<ChartChoice>) => {
    const next = fitChoice(wanted.kind ?? choice.kind, profiles, { ...choice, ...wanted });
    if (next !== null) onChoose(next);
  };
  return (
    <div className="chart-pickers">
      <label className="chart-picker">
        <span>Chart</span>
        <Select
          aria-label="Chart type"
          placeholder="Type"
          value={choice.kind}
          items={kinds}
          onValueChange={(kind) => change({ kind: kind as ChartKind })}
        />
      </label>
      <label className="chart-picker">
        <span>X</span>
        <Select
          aria-label="X axis"
          placeholder="Column"
          value={String(choice.x)}
          items={columnItems(candidates.x)}
          onValueChange={(x) => change({ x: Number(x) })}
        />
      </label>
      {choice.kind !== 'histogram' && (
        <>
          <label className="chart-picker">
            <span>Y</span>
            <Select
              aria-label="Y axis"
              placeholder="Column"
              value={String(choice.y)}
              items={columnItems(candidates.y.filter((index) => index !== choice.x))}
              onValueChange={(y) => change({ y: Number(y) })}
            />
          </label>
          <label className="chart-picker">
            <span>Series</span>
            <Select
              aria-label="Series"
              placeholder="None"
              value={choice.series === null ? NO_SERIES : String(choice.series)}
              items={[
                { value: NO_SERIES, text: 'None' },
                ...columnItems(candidates.series.filter((index) => index !== choice.x && index !== choice.y)),
              ]}
              onValueChange={(series) => change({ series: series === NO_SERIES ? null : Number(series) })}
            />
          </label>
        </>
      )}
    </div>
  );
}

// One ECharts instance draws every chart: when a Chart view closes, its
// instance and the element it draws in are kept, and the next view takes
// them, drawing only when its chart differs from the one they show.
interface KeptChart {
  instance: ECharts;
  holder: HTMLDivElement;
  // What the canvas shows.
  shown: ShownChart | null;
}

interface ShownChart {
  data: ChartData;
  x: number;
  y: number | null;
  colours: string;
}

let spareChart: KeptChart | null = null;

function sameShown(a: ShownChart | null, b: ShownChart): boolean {
  return a !== null && a.data === b.data && a.x === b.x && a.y === b.y && a.colours === b.colours;
}

// The kept instance in `area`, or a new one.
function takeChart(parts: EChartsParts, area: HTMLElement): KeptChart {
  const kept = spareChart;
  spareChart = null;
  if (kept !== null) {
    area.append(kept.holder);
    if (kept.instance.getWidth() !== kept.holder.clientWidth || kept.instance.getHeight() !== kept.holder.clientHeight) {
      kept.instance.resize();
      kept.shown = null;
    }
    return kept;
  }
  const holder = document.createElement('div');
  holder.className = 'chart-holder';
  area.append(holder);
  return { instance: timedStage('chart: init', () => parts.init(holder, null, { renderer: 'canvas' })), holder, shown: null };
}

// Lets go of what the kept instance shows (and the result it came from),
// when that result is no longer on the screen.
export function releaseChart(): void {
  if (spareChart === null || spareChart.shown === null) return;
  spareChart.instance.clear();
  spareChart.shown = null;
}

function giveBack(chart: KeptChart): void {
  chart.instance.dispatchAction({ type: 'hideTip' });
  chart.holder.remove();
  spareChart?.instance.dispose();
  spareChart = chart;
}

// The chart drawn by ECharts, loaded when the first chart is drawn. It follows
// the view's size; "drawn" marks the first complete paint of its option.
function DrawnChart({
  data,
  choice,
  colours,
  exact,
  images,
}: {
  data: ChartData;
  choice: ChartChoice;
  colours: ChartColors;
  exact: ExactText;
  images: RefObject<ChartImages | null> | undefined;
}) {
  const element = useRef<HTMLDivElement>(null);
  const [parts, setParts] = useState<EChartsParts | null>(library);
  const [chart, setChart] = useState<KeptChart | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const option = useMemo(
    () => timedStage('chart: option', () => chartOption(data, { x: choice.x, y: choice.y }, colours, exact)),
    [data, choice.x, choice.y, colours, exact],
  );
  const [drawnOption, setDrawnOption] = useState<typeof option | null>(null);
  const shownOption = useRef(option);
  shownOption.current = option;
  useEffect(() => {
    if (parts !== null) return;
    let current = true;
    const started = performance.now();
    loadLibrary()
      .then((loaded) => {
        recordStage('chart: library loaded', started);
        if (current) setParts(loaded);
      })
      .catch((error: unknown) => {
        logError('Loading the charting library failed', error);
        if (current) setFailure(`The chart could not be drawn: ${errorMessage(error)}`);
      });
    return () => {
      current = false;
    };
  }, [parts]);
  // Taken and drawn before the browser paints, in the commit that shows the view.
  useLayoutEffect(() => {
    const area = element.current;
    if (parts === null || area === null) return;
    const taken = takeChart(parts, area);
    const finished = () => setDrawnOption(shownOption.current);
    taken.instance.on('finished', finished);
    // Only a change of size draws again, not the observer's first report.
    const observer = new ResizeObserver(() => {
      if (taken.instance.getWidth() !== taken.holder.clientWidth || taken.instance.getHeight() !== taken.holder.clientHeight) {
        taken.instance.resize();
      }
    });
    observer.observe(area);
    setChart(taken);
    return () => {
      observer.disconnect();
      taken.instance.off('finished', finished);
      giveBack(taken);
    };
  }, [parts]);
  useLayoutEffect(() => {
    if (chart === null) return;
    const shown: ShownChart = { data, x: choice.x, y: choice.y, colours: JSON.stringify(colours) };
    if (sameShown(chart.shown, shown)) {
      // The kept canvas shows this chart already.
      setDrawnOption(option);
      return;
    }
    chart.shown = shown;
    timedStage('chart: setOption', () => chart.instance.setOption(option, { notMerge: true }));
  }, [chart, option, data, choice.x, choice.y, colours]);
  useEffect(() => {
    if (chart === null || parts === null || images === undefined) return;
    const { instance } = chart;
    images.current = {
      png: () =>
        instance
          .getDataURL({ type: 'png', pixelRatio: 2, backgroundColor: colours.background })
          .replace(/^data:image\/png;base64,/, ''),
      // Drawn again by the SVG renderer at the same size, off screen.
      svg: () => {
        const vector = parts.init(null, null, { renderer: 'svg', ssr: true, width: instance.getWidth(), height: instance.getHeight() });
        try {
          vector.setOption({ ...option, animation: false });
          return vector.renderToSVGString();
        } finally {
          vector.dispose();
        }
      },
    };
    return () => {
      images.current = null;
    };
  }, [chart, parts, option, colours.background, images]);
  if (failure !== null) return <p className="chart-message" role="alert">{failure}</p>;
  return (
    <div
      ref={element}
      className="chart-canvas"
      role="img"
      aria-label={describeChart(data)}
      data-chart-kind={data.kind}
      data-drawn={drawnOption === option ? 'true' : 'false'}
    />
  );
}

export type ResultView = 'grid' | 'chart';

// Grid | Chart above the result; Ctrl+Shift+G goes from one to the other.
// The pointer on Chart (or the focus) starts what the chart will wait for.
export function ResultViewSwitch({
  view,
  onChange,
  onPrepareChart = () => {},
}: {
  view: ResultView;
  onChange: (view: ResultView) => void;
  onPrepareChart?: () => void;
}) {
  const views: { view: ResultView; text: string }[] = [
    { view: 'grid', text: 'Grid' },
    { view: 'chart', text: 'Chart' },
  ];
  return (
    <div className="result-views" role="group" aria-label="Show the result as" title="Grid or chart (Ctrl+Shift+G)">
      {views.map((shown) => {
        const prepare = shown.view === 'chart' && view !== 'chart' ? onPrepareChart : undefined;
        return (
          <button
            key={shown.view}
            type="button"
            tabIndex={-1}
            aria-pressed={view === shown.view}
            aria-keyshortcuts="Control+Shift+G"
            onPointerEnter={prepare}
            onFocus={prepare}
            onClick={() => {
              prepare?.();
              onChange(shown.view);
            }}
          >
            {shown.text}
          </button>
        );
      })}
    </div>
  );
}

const rowWord = new Intl.NumberFormat('en-US');

export function ResultChart({
  source,
  order,
  cut,
  images,
}: {
  source: ChartSource;
  order: GridOrder | null;
  cut: boolean;
  images?: RefObject<ChartImages | null>;
}) {
  useEffect(() => prepareChart(source), [source]);
  const profiles = useMemo(() => timedStage('chart: profile', () => profileColumns(source)), [source]);
  const { loaded, choice, refusal, choose } = useChartChoice(source, profiles);
  const colours = useChartColours();
  const data = useMemo(() => (choice === null ? null : dataOf(source, profiles, choice, order)), [source, profiles, choice, order]);
  const exact = useMemo<ExactText>(() => (row, column) => plainText(source.value(row, column)), [source]);
  if (refusal !== null || choice === null || data === null) {
    return <p className="chart-message">{refusal ?? 'No chart fits the columns of this result.'}</p>;
  }
  if (!loaded) return <div className="chart-view" aria-busy="true" />;
  const notes = cut ? [`Charted from the first ${rowWord.format(source.rowCount)} rows, the ones read.`, ...data.notes] : data.notes;
  return (
    <div className="chart-view">
      <ChartPickers choice={choice} profiles={profiles} onChoose={choose} />
      <DrawnChart data={data} choice={choice} colours={colours} exact={exact} images={images} />
      {notes.length > 0 && (
        <p className="chart-notes" aria-live="polite">
          {notes.join(' ')}
        </p>
      )}
    </div>
  );
}
