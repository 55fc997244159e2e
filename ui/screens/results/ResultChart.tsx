// The Chart view of a result: the chart chosen from its columns (or the
// user's choice for the same columns, kept), pickers for the kind and the
// axes, the chart drawn by ECharts in the theme's colours at the view's size,
// what was left out said below it, and the whole in words for screen readers.
import './ResultChart.css';

import { useEffect, useMemo, useRef, useState, type RefObject } from 'react';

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

// Choices are kept one after the other, so that two quick ones never list
// their keys over each other. What falls out goes first and the list before
// the choice: a store that fails half-way leaves a key listed without its
// choice, never a choice that no list will ever let go.
let keeping: Promise<void> = Promise.resolve();

function keepChoice(key: string, choice: ChartChoice) {
  keeping = keeping
    .then(async () => {
      const list = localValue(KEPT_CHOICES_KEY);
      const { keys, dropped } = keepKey(readKeptKeys(await list.get()), key);
      await Promise.all(dropped.map((old) => localValue(old).remove()));
      await list.set(JSON.stringify(keys));
      await localValue(key).set(encodeChoice(choice));
    })
    .catch((error: unknown) => logError('Keeping the chart choice failed', error));
}

// The chart shown: the choice kept for these columns, else the one chosen
// from them. A choice the user makes is kept at once.
function useChartChoice(source: ChartSource, profiles: readonly ColumnProfile[]) {
  const pick = useMemo(() => chooseChart(profiles, source.rowCount), [profiles, source.rowCount]);
  const key = useMemo(() => choiceKey(source.columns, source.types), [source.columns, source.types]);
  const [kept, setKept] = useState<{ key: string; choice: ChartChoice | null } | null>(null);
  useEffect(() => {
    let current = true;
    localValue(key)
      .get()
      .then((text) => current && setKept({ key, choice: decodeChoice(text, profiles) }))
      .catch((error: unknown) => {
        logError('Reading the kept chart choice failed', error);
        if (current) setKept({ key, choice: null });
      });
    return () => {
      current = false;
    };
  }, [key, profiles]);
  const loaded = kept !== null && kept.key === key;
  const choice = (loaded ? kept.choice : null) ?? ('choice' in pick ? pick.choice : null);
  const choose = (next: ChartChoice) => {
    setKept({ key, choice: next });
    keepChoice(key, next);
  };
  return { loaded, choice, refusal: 'refusal' in pick ? pick.refusal : null, choose };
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

// The chart drawn by ECharts, loaded when the first chart is drawn. It follows
// the view's size; "finished" marks the first complete paint.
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
  const [chart, setChart] = useState<{ instance: ECharts; parts: EChartsParts } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    let disposed = false;
    let instance: ECharts | null = null;
    let observer: ResizeObserver | null = null;
    import('./echartsParts')
      .then((parts) => {
        const area = element.current;
        if (disposed || !area) return;
        instance = parts.init(area, null, { renderer: 'canvas' });
        instance.on('finished', () => setDrawn(true));
        const shown = instance;
        observer = new ResizeObserver(() => shown.resize());
        observer.observe(area);
        setChart({ instance, parts });
      })
      .catch((error: unknown) => {
        logError('Loading the charting library failed', error);
        if (!disposed) setFailure(`The chart could not be drawn: ${errorMessage(error)}`);
      });
    return () => {
      disposed = true;
      observer?.disconnect();
      instance?.dispose();
    };
  }, []);
  const option = useMemo(
    () => chartOption(data, { x: choice.x, y: choice.y }, colours, exact),
    [data, choice.x, choice.y, colours, exact],
  );
  useEffect(() => {
    if (chart === null) return;
    setDrawn(false);
    chart.instance.setOption(option, { notMerge: true });
  }, [chart, option]);
  useEffect(() => {
    if (chart === null || images === undefined) return;
    const { instance, parts } = chart;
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
  }, [chart, option, colours.background, images]);
  if (failure !== null) return <p className="chart-message" role="alert">{failure}</p>;
  return (
    <div
      ref={element}
      className="chart-canvas"
      role="img"
      aria-label={describeChart(data)}
      data-chart-kind={data.kind}
      data-drawn={drawn ? 'true' : 'false'}
    />
  );
}

export type ResultView = 'grid' | 'chart';

// Grid | Chart above the result; Ctrl+Shift+G goes from one to the other.
export function ResultViewSwitch({ view, onChange }: { view: ResultView; onChange: (view: ResultView) => void }) {
  const views: { view: ResultView; text: string }[] = [
    { view: 'grid', text: 'Grid' },
    { view: 'chart', text: 'Chart' },
  ];
  return (
    <div className="result-views" role="group" aria-label="Show the result as" title="Grid or chart (Ctrl+Shift+G)">
      {views.map((shown) => (
        <button
          key={shown.view}
          type="button"
          tabIndex={-1}
          aria-pressed={view === shown.view}
          aria-keyshortcuts="Control+Shift+G"
          onClick={() => onChange(shown.view)}
        >
          {shown.text}
        </button>
      ))}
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
  const profiles = useMemo(() => profileColumns(source), [source]);
  const { loaded, choice, refusal, choose } = useChartChoice(source, profiles);
  const colours = useChartColours();
  const data = useMemo(() => (choice === null ? null : chartData(source, profiles, choice, order)), [source, profiles, choice, order]);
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
