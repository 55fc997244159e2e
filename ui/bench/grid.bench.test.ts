// The results grid against its targets: 100,000 rows of 12 columns painted
// within 200 ms of the parsed result, and scroll frames under 16 ms. A plain
// table of 2,000 rows of the same data runs beside it for scale. The figures
// are printed, never asserted: the machine's load is not the grid's fault.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import type { BenchView, Measured, ScrollFrames, ScrollPlan } from '../browser/harness/fixtures/gridBench';
import { launchChromium, openFixture } from '../browser/support/browser';
import { quantile } from './support/quantile';

const ROWS = 100_000;
const TABLE_ROWS = 2_000;
const PLAN: ScrollPlan = { steadyFrames: 120, steadyStepPx: 96, toEndFrames: 240 };
const RUNS = Math.max(1, Number(process.env['CORVANE_BENCH_RUNS'] ?? 5));

const FIRST_PAINT_TARGET_MS = 200;
const FRAME_TARGET_MS = 16;
const VIEWS: BenchView[] = ['grid', 'table'];

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});


const median = (values: readonly number[]) => quantile(values, 0.5);
const maximum = (values: readonly number[]) => quantile(values, 1);
const ms = (value: number) => (Number.isNaN(value) ? '-' : `${value.toFixed(1)} ms`);

interface Line {
  label: string;
  figure: (runs: Measured[]) => number;
  target?: number;
}

function tableText(title: string, lines: Line[], runs: Record<BenchView, Measured[]>): string {
  const columns = ['', `grid ${ROWS / 1000}k`, `table ${TABLE_ROWS / 1000}k`, 'target', 'grid'];
  const widths = [40, 12, 12, 10, 6];
  const format = (cells: string[]) =>
    cells.map((cell, i) => (i === 0 ? cell.padEnd(widths[i] ?? 0) : cell.padStart(widths[i] ?? 0))).join('');
  const rows = lines.map(({ label, figure, target }) => {
    const grid = figure(runs.grid);
    const verdict = target === undefined ? '' : grid <= target ? 'ok' : 'OVER';
    return format([label, ...VIEWS.map((view) => ms(figure(runs[view]))), target === undefined ? '' : ms(target), verdict]);
  });
  const heading = format(columns);
  return [title, heading, '-'.repeat(heading.length), ...rows, ''].join('\n');
}

function scrollLines(name: string, pick: (run: Measured) => ScrollFrames): Line[] {
  const work = (runs: Measured[]) => runs.flatMap((run) => pick(run).workMs);
  const intervals = (runs: Measured[]) => runs.flatMap((run) => pick(run).intervalMs);
  return [
    { label: `${name}: frame work, median`, figure: (runs) => median(work(runs)), target: FRAME_TARGET_MS },
    { label: `${name}: frame work, p95`, figure: (runs) => quantile(work(runs), 0.95), target: FRAME_TARGET_MS },
    { label: `${name}: frame work, max`, figure: (runs) => maximum(work(runs)), target: FRAME_TARGET_MS },
    {
      label: `${name}: p95, median of runs`,
      figure: (runs) => median(runs.map((run) => quantile(pick(run).workMs, 0.95))),
      target: FRAME_TARGET_MS,
    },
    { label: `${name}: frame interval, median`, figure: (runs) => median(intervals(runs)) },
  ];
}

function report(runs: Record<BenchView, Measured[]>, prepared: string): string {
  const firstPaints = (measured: Measured[]) => measured.map((run) => run.firstPaintMs);
  const lines: Line[] = [
    { label: 'first paint, first run', figure: (r) => firstPaints(r)[0] ?? Number.NaN, target: FIRST_PAINT_TARGET_MS },
    { label: 'first paint, median of runs', figure: (r) => median(firstPaints(r)), target: FIRST_PAINT_TARGET_MS },
    { label: 'first paint, worst run', figure: (r) => maximum(firstPaints(r)), target: FIRST_PAINT_TARGET_MS },
    ...scrollLines(`steady ${PLAN.steadyStepPx} px`, (run) => run.steady),
    ...scrollLines('jumps to end', (run) => run.toEnd),
  ];
  return [
    '',
    tableText(`Results grid benchmark: ${prepared}; ${RUNS} run(s)`, lines, runs),
    `first paint: from the parsed result to just after the first frame that shows rows.`,
    `steady: ${PLAN.steadyFrames} frames scrolling ${PLAN.steadyStepPx} px each from the top; jumps to end: ${PLAN.toEndFrames} frames in equal jumps to the last row.`,
    `frame work: from the frame's scroll event to just after its paint (script, style, layout, paint);`,
    `frame interval: between successive frames' scroll events (one vsync is 16.7 ms).`,
    `row elements after scrolling: grid ${runs.grid[0]?.drawnRows}, table ${runs.table[0]?.drawnRows}.`,
    `per run, first paint: grid ${firstPaints(runs.grid).map((v) => v.toFixed(0)).join(', ')} ms; table ${firstPaints(runs.table).map((v) => v.toFixed(0)).join(', ')} ms.`,
    '',
  ].join('\n');
}

test('results grid: first paint and scroll frames of 100,000 rows, beside a plain table', async () => {
  const { page, errors } = await openFixture(browser, inject('harnessUrl'), 'gridBench');
  await page.waitForFunction(() => window.__gridBench !== undefined);
  // The page's heap taken by the read result, its lines dropped. Collected
  // and measured from outside, with no script of the page on the stack.
  const cdp = await page.context().newCDPSession(page);
  const heapInUse = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
  };
  const heapBefore = await heapInUse();
  const prepared = await page.evaluate((rows) => window.__gridBench.prepare(rows), ROWS);
  expect(prepared).toMatchObject({ rows: ROWS, columns: 12 });
  await page.evaluate(() => window.__gridBench.releaseLines());
  const heap = (await heapInUse()) - heapBefore;
  await page.evaluate(() => window.__gridBench.showPrepared());

  const runs: Record<BenchView, Measured[]> = { grid: [], table: [] };
  for (let run = 0; run < RUNS; run += 1) {
    for (const view of VIEWS) {
      const measured = await page.evaluate(
        ({ view, tableRows, plan }) => window.__gridBench.measure(view, tableRows, plan),
        { view, tableRows: TABLE_ROWS, plan: PLAN },
      );
      // Only a broken page fails the benchmark: the last row must be reachable.
      expect(measured.lastRowShown, `${view}, run ${run + 1}: the last row in view after scrolling`).toBe(true);
      runs[view].push(measured);
    }
  }

  const megabytes = prepared.megabytes.toFixed(1);
  process.stdout.write(
    report(runs, `${prepared.rows} rows x ${prepared.columns} columns, ${megabytes} MB of JSON lines read in ${prepared.parseMs.toFixed(0)} ms`),
  );
  process.stdout.write(
    `page heap of the read result: ${heap.toFixed(1)} MB = ${(heap / prepared.megabytes).toFixed(2)} x the worker's lines (target <= 2)\n\n`,
  );
  // Virtualised: the grid draws the rows in view, not the result.
  expect(Math.max(...runs.grid.map((run) => run.drawnRows))).toBeLessThan(200);

  // Working with the result: export it whole, sort it by a header click.
  await page.evaluate(() => window.__gridBench.measure('grid', 0, { steadyFrames: 1, steadyStepPx: 0, toEndFrames: 1 }));
  const exports: Record<string, number[]> = { csv: [], json: [] };
  let sizes = '';
  for (const format of ['csv', 'json'] as const) {
    for (let run = 0; run < RUNS; run += 1) {
      const measured = await page.evaluate((f) => window.__gridBench.exportWhole(f), format);
      exports[format]?.push(measured.exportMs);
      sizes += run === 0 ? `${format.toUpperCase()} ${measured.exportMegabytes.toFixed(1)} MB in ${measured.exportWrites} writes; ` : '';
    }
  }
  // Each column three times: ascending, descending, back to the order the rows came in.
  const sorts: Record<string, { toPaint: number[]; sort: number[] }> = {};
  for (const [name, column] of [['text (name)', 2], ['number (decimal)', 5]] as const) {
    const figures = { toPaint: [] as number[], sort: [] as number[] };
    for (let run = 0; run < RUNS; run += 1) {
      for (let click = 0; click < 3; click += 1) {
        const measured = await page.evaluate((c) => window.__gridBench.sortBy(c), column);
        if (click < 2) {
          figures.toPaint.push(measured.sortToPaintMs);
          figures.sort.push(measured.sortMs);
        }
      }
    }
    sorts[name] = figures;
  }
  const exportLines = Object.entries(exports).map(
    ([format, values]) =>
      `export ${ROWS} x 12 to ${format.toUpperCase()}, to the file closed: median ${ms(median(values))}, worst ${ms(maximum(values))} (target 1000 ms)`,
  );
  const sortLines = Object.entries(sorts).map(
    ([name, { toPaint, sort }]) =>
      `sort ${ROWS} rows by a ${name} column: click to painted median ${ms(median(toPaint))}, worst ${ms(maximum(toPaint))}; the sort alone median ${ms(median(sort))} (target 200 ms)`,
  );
  process.stdout.write(
    [
      'Working with results (Chromium, the host side of an export kept in memory):',
      ...exportLines,
      `  ${sizes}`,
      ...sortLines,
      '',
      '',
    ].join('\n'),
  );
  expect(errors).toEqual([]);
});
