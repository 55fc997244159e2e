// A chart's data as an ECharts option, in the theme's colours. Tooltips show
// the result's own values (bigints and decimals exact, dates as the server
// writes them), never the doubles the axes are drawn with. They are plain
// text lines: the page's content policy blocks inline style attributes, such
// as those of ECharts' colour markers.
import type { EChartsCoreOption } from 'echarts/core';

import type { ChartData } from '../../core/charts/chartData';

export interface ChartColors {
  text: string;
  quietText: string;
  line: string;
  background: string;
  palette: string[];
}

// The result's value at (row, column) as text.
export type ExactText = (row: number, column: number) => string;

export interface ChartColumns {
  x: number;
  y: number | null;
}

const number = new Intl.NumberFormat('en-US', { maximumFractionDigits: 6 });

// Markers cost the most to draw, and past a few hundred points they hide the
// line they mark: lines then go without them, scatters with small ones.
const MANY_POINTS = 300;

interface TooltipItem {
  seriesIndex: number;
  dataIndex: number;
}

const escaped = (text: string) =>
  text.replace(/[&<>"]/g, (character) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[character] ?? character);

function axisStyle(colors: ChartColors, name: string | null) {
  return {
    name: name ?? '',
    nameLocation: 'middle' as const,
    nameTextStyle: { color: colors.quietText, fontSize: 12 },
    axisLine: { lineStyle: { color: colors.line } },
    axisTick: { lineStyle: { color: colors.line } },
    axisLabel: { color: colors.quietText, fontSize: 11, hideOverlap: true },
    splitLine: { lineStyle: { color: colors.line, opacity: 0.6 } },
  };
}

export function chartOption(data: ChartData, columns: ChartColumns, colors: ChartColors, exact: ExactText): EChartsCoreOption {
  const base = {
    // Drawn at once: an animation delays the first complete picture by a second.
    animation: false,
    backgroundColor: colors.background,
    color: colors.palette,
    textStyle: { color: colors.text, fontFamily: 'inherit' },
    // Dates and times without a zone are drawn as written, on a UTC axis.
    useUTC: true,
    grid: { left: 64, right: 24, top: 32, bottom: 56, containLabel: false },
    tooltip: {
      confine: true,
      backgroundColor: colors.background,
      borderColor: colors.line,
      textStyle: { color: colors.text, fontSize: 12 },
    },
    aria: { enabled: false },
  };
  const legend = (names: (string | null)[]) =>
    names.length > 1 || names[0] !== null
      ? { legend: { top: 0, type: 'scroll', textStyle: { color: colors.text, fontSize: 12 }, data: names.map(String) } }
      : {};
  const yName = data.yName;
  switch (data.kind) {
    case 'line':
    case 'scatter': {
      const many = data.drawn > MANY_POINTS;
      const pointLabel = (item: TooltipItem) => {
        const row = data.series[item.seriesIndex]?.rows[item.dataIndex];
        if (row === undefined || columns.y === null) return '';
        const name = data.series[item.seriesIndex]?.name;
        return `${name === null || name === undefined ? '' : `${escaped(name)}: `}${escaped(exact(row, columns.y))}`;
      };
      const xLabel = (item: TooltipItem) => {
        const row = data.series[item.seriesIndex]?.rows[item.dataIndex];
        return row === undefined ? '' : `${escaped(data.xName)}: ${escaped(exact(row, columns.x))}`;
      };
      return {
        ...base,
        ...legend(data.series.map((series) => series.name)),
        tooltip: {
          ...base.tooltip,
          trigger: data.kind === 'line' ? 'axis' : 'item',
          formatter: (params: TooltipItem | TooltipItem[]) => {
            const items = Array.isArray(params) ? params : [params];
            const [first] = items;
            if (first === undefined) return '';
            return [xLabel(first), ...items.map(pointLabel)].join('<br>');
          },
        },
        xAxis: { type: data.xAxis, scale: data.kind === 'scatter', nameGap: 32, ...axisStyle(colors, data.xName) },
        yAxis: { type: 'value', scale: data.kind === 'scatter', nameGap: 48, ...axisStyle(colors, yName) },
        series: data.series.map((series) => ({
          type: data.kind,
          name: String(series.name),
          data: Array.from(series.x, (x, index) => [x, series.y[index]]),
          ...(data.kind === 'line'
            ? { showSymbol: !many, symbolSize: 5, lineStyle: { width: 1.5 } }
            : { symbolSize: many ? 3 : 6, large: many, largeThreshold: MANY_POINTS }),
        })),
      };
    }
    case 'bar':
      return {
        ...base,
        ...legend(data.series.map((series) => series.name)),
        tooltip: {
          ...base.tooltip,
          trigger: 'axis',
          axisPointer: { type: 'shadow' },
          formatter: (params: TooltipItem[]) => {
            const [first] = params;
            if (first === undefined) return '';
            const label = data.labels[first.dataIndex] ?? '';
            const lines = params.flatMap((item) => {
              const value = data.series[item.seriesIndex]?.exact[item.dataIndex];
              if (value === null || value === undefined) return [];
              const name = data.series[item.seriesIndex]?.name;
              return [`${name === null || name === undefined ? '' : `${escaped(name)}: `}${escaped(value)}`];
            });
            return [escaped(label), ...lines].join('<br>');
          },
        },
        xAxis: { type: 'category', data: data.labels, nameGap: 32, ...axisStyle(colors, data.xName) },
        yAxis: { type: 'value', nameGap: 48, ...axisStyle(colors, yName) },
        series: data.series.map((series) => ({
          type: 'bar',
          name: String(series.name),
          data: series.values,
          barMaxWidth: 48,
        })),
      };
    case 'histogram': {
      const labels = data.bins.map((bin) => `${number.format(bin.from)} – ${number.format(bin.to)}`);
      return {
        ...base,
        tooltip: {
          ...base.tooltip,
          trigger: 'axis',
          axisPointer: { type: 'shadow' },
          formatter: (params: TooltipItem[]) => {
            const [first] = params;
            const bin = first === undefined ? undefined : data.bins[first.dataIndex];
            if (bin === undefined) return '';
            const rows = bin.count === 1 ? '1 row' : `${number.format(bin.count)} rows`;
            return `${escaped(data.xName)} from ${number.format(bin.from)} to below ${number.format(bin.to)}: ${rows}`;
          },
        },
        xAxis: { type: 'category', data: labels, nameGap: 32, ...axisStyle(colors, data.xName) },
        yAxis: { type: 'value', minInterval: 1, nameGap: 48, ...axisStyle(colors, 'Rows') },
        series: [{ type: 'bar', name: 'Rows', data: data.bins.map((bin) => bin.count), barCategoryGap: '2%' }],
      };
    }
  }
}
