// A line chart's first paint for 1,000, 100,000 and 1,000,000 rows of a date
// and a numeric column: the Chart view's path (its own LTTB to 4,000 points,
// then ECharts) beside ECharts and Chart.js given every point with their own
// LTTB sampling. Figures are printed, never asserted. The targets are the
// Chart view's: 100 ms, 300 ms and 1 s.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import type { ChartPaint, ChartWay } from '../browser/harness/fixtures/chartBench';
import { launchChromium, openFixture } from '../browser/support/browser';

const SIZES = [1_000, 100_000, 1_000_000];
const TARGETS_MS: Record<number, number> = { 1_000: 100, 100_000: 300, 1_000_000: 1000 };
const WAYS: ChartWay[] = ['app', 'echarts-raw', 'chartjs-raw'];
const RUNS = Math.max(1, Number(process.env['CORVANE_BENCH_RUNS'] ?? 3));

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? Number.NaN;
const ms = (value: number) => `${value.toFixed(1)} ms`;

test('first paint of a line chart', async () => {
  const { page, errors } = await openFixture(browser, inject('harnessUrl'), 'chartBench');
  await page.waitForFunction(() => window.__chartBench !== undefined);
  const lines: string[] = [];
  const widths = [12, 16, 16, 16, 10, 6];
  const format = (cells: string[]) => cells.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]!) : cell.padStart(widths[i]!))).join('');
  lines.push(format(['rows', 'app (data)', 'echarts, all', 'chart.js, all', 'target', 'app']));
  for (const rows of SIZES) {
    await page.evaluate((count) => window.__chartBench.prepare(count), rows);
    const figures: Record<ChartWay, ChartPaint[]> = { app: [], 'echarts-raw': [], 'chartjs-raw': [] };
    for (let run = 0; run < RUNS; run += 1) {
      for (const way of WAYS) figures[way].push(await page.evaluate((w) => window.__chartBench.paint(w), way));
    }
    const paint = (way: ChartWay) => median(figures[way].map((figure) => figure.firstPaintMs));
    const target = TARGETS_MS[rows] ?? Number.NaN;
    lines.push(
      format([
        rows.toLocaleString('en-US'),
        `${ms(paint('app'))} (${median(figures.app.map((figure) => figure.dataMs)).toFixed(0)})`,
        ms(paint('echarts-raw')),
        ms(paint('chartjs-raw')),
        ms(target),
        paint('app') <= target ? 'ok' : 'OVER',
      ]),
    );
  }
  process.stdout.write(
    [`Chart first paint (Chromium, 1200 x 600 canvas, median of ${RUNS} runs; the library loaded before):`, ...lines, '', ''].join('\n'),
  );
  expect(errors).toEqual([]);
});
