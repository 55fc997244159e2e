// Huge values in the built page, against the goal that the page answers
// input within 100 ms throughout: Execute of `select repeat('x', n)` (one
// value of 10 or 100 MB), and of results as large as the size limit's
// default and its old default, with the worker's lines handed to the page as
// the host hands long lines (beside their event batches), keys typed in the
// SQL box meanwhile, then 35 more once the rows are shown. The lines are
// built in the page beforehand, so neither building them nor the driver's
// transport is timed; the host's own part (reading the worker, passing the
// text into the web view) is not in these figures. Printed, never asserted:
// only a broken page fails.
import { readFileSync, writeFileSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import { CONFIG_PATH, launchChromium, openApp } from '../browser/support/browser';
import { PREVIEW_LENGTH, sizeText } from '../core/results/resultFormats';

const MEGABYTE = 1024 * 1024;
// Rows of values as wide as 2,600 characters: the row limit's 100,000 of
// them pass 256 MB, the size limit's old default.
const WIDE_VALUE = 2600;
const SCENARIOS: Scenario[] = [
  // What the machine gives without any large value: the figures' floor.
  { name: 'one short value, for scale', rows: 1, valueBytes: 10 },
  { name: '10 MB value', rows: 1, valueBytes: 10 * MEGABYTE },
  { name: '100 MB value', rows: 1, valueBytes: 100 * MEGABYTE },
  { name: `64 MB of rows (the default size limit)`, rows: Math.floor((64 * MEGABYTE) / WIDE_VALUE), valueBytes: WIDE_VALUE },
  { name: `256 MB of rows (the old default)`, rows: Math.floor((256 * MEGABYTE) / WIDE_VALUE), valueBytes: WIDE_VALUE },
];
const TYPED = 'where length(repeat) > 0 -- typed!!'; // 35 characters
const RUNS = Math.max(1, Number(process.env['CORVANE_BENCH_RUNS'] ?? 3));
const INPUT_TO_PAINT_TARGET_MS = 100;

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

const config = JSON.stringify({
  databases: [{ id: 'db1', label: 'Shop', host: '127.0.0.1', port: 5432, user: 'shop', password: '', database: 'shop', ssl: false }],
  activeDatabaseId: 'db1',
  selectedModel: 'lm-studio',
  lmStudioUrl: 'http://127.0.0.1:1234',
  queryInputValue: "select repeat('x', n) ",
});

interface Figures {
  shownMs: number;
  longestTaskMs: number;
  inputToPaintWhileLoadingMs: number;
  keysWhileLoading: number;
  typingMs: number;
  inputToPaintTypingMs: number;
  // The page's process: resident at its peak from the lines' delivery on, and once the rows are shown.
  peakMb: number;
  residentMb: number;
}

declare global {
  interface Window {
    __bench: { lines: string[]; longTasks: number[]; inputs: number[]; observers: PerformanceObserver[] };
  }
}

// From here on the page notes its long tasks and every input's time to the
// next paint (Event Timing: from the input's arrival to the frame after its handlers).
function startObserving(page: Page) {
  return page.evaluate(() => {
    const bench = window.__bench;
    bench.longTasks = [];
    bench.inputs = [];
    const tasks = new PerformanceObserver((list) => list.getEntries().forEach((entry) => bench.longTasks.push(entry.duration)));
    tasks.observe({ type: 'longtask' });
    const inputs = new PerformanceObserver((list) =>
      list.getEntries().forEach((entry) => bench.inputs.push(entry.duration)),
    );
    inputs.observe({ type: 'event', durationThreshold: 16 } as PerformanceObserverInit);
    bench.observers = [tasks, inputs];
  });
}

function takeObserved(page: Page): Promise<{ longTasks: number[]; inputs: number[] }> {
  return page.evaluate(async () => {
    // Entries are handed to observers a little after their frame.
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
    const { longTasks, inputs, observers } = window.__bench;
    observers.forEach((observer) => observer.disconnect());
    return { longTasks, inputs };
  });
}

// The renderer processes' ids, to tell which one a new page got.
async function rendererIds(): Promise<Set<number>> {
  const session = await browser.newBrowserCDPSession();
  const { processInfo } = (await session.send('SystemInfo.getProcessInfo')) as {
    processInfo: { type: string; id: number }[];
  };
  await session.detach();
  return new Set(processInfo.filter((info) => info.type === 'renderer').map((info) => info.id));
}

// Resident memory of a process, now and at its peak since the peak was last reset, in MB.
function residentMegabytes(pid: number): { now: number; peak: number } {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kilobytes = (field: string) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? Number.NaN);
  return { now: kilobytes('VmRSS') / 1024, peak: kilobytes('VmHWM') / 1024 };
}

// Linux starts counting the peak again from the present (proc(5), clear_refs).
function resetPeak(pid: number): void {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// A run's result: `rows` rows of one text of `valueBytes` characters each,
// in batches cut as the worker cuts them (a first screenful, then up to 4 MiB).
interface Scenario {
  name: string;
  rows: number;
  valueBytes: number;
}

async function measure({ rows, valueBytes }: Scenario): Promise<Figures> {
  const before = await rendererIds();
  const { page, errors } = await openApp(browser, inject('appUrl'), { files: { [CONFIG_PATH]: config } });
  try {
    const pid = Math.max(...[...(await rendererIds())].filter((id) => !before.has(id)));
    await page.locator('#sql').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await page.evaluate(
      ({ rows, valueBytes }) => {
        const lines = ['{"columns":["repeat"],"bigints":[]}'];
        const value = JSON.stringify('x'.repeat(valueBytes));
        const perBatch = (sent: number) => (sent === 0 ? 100 : Math.max(1, Math.floor((4 * 1024 * 1024) / valueBytes)));
        for (let sent = 0; sent < rows; ) {
          const count = Math.min(rows - sent, perBatch(sent));
          lines.push(`{"count":${count},"values":[[${Array(count).fill(value).join(',')}]]}`);
          sent += count;
        }
        lines.push('{"error":null,"cut":false,"command":null}');
        // Each line one flat text, as the web view makes it of the host's
        // UTF-8, not the rope of pieces the joins above leave in the engine.
        const decoder = new TextDecoder();
        const encoder = new TextEncoder();
        window.__bench = { lines: lines.map((line) => decoder.decode(encoder.encode(line))), longTasks: [], inputs: [], observers: [] };
      },
      { rows, valueBytes },
    );

    // What building the lines left behind is collected before the peak is counted.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await startObserving(page);
    resetPeak(pid);
    // Each line in an event batch of its own, as the host passes lines longer
    // than 256 KiB: beside the batch, for the page to take as it is.
    const started = await page.evaluate(() => {
      const { runId } = window.__fakeShell.executes[0]!;
      const lines = window.__bench.lines;
      window.__bench.lines = [];
      const at = performance.now();
      lines.forEach((line, index) => {
        const batch = [{ event: 'shell.lines', payload: { runId, stream: 'stdout', lines: [{ $text: `t${index}` }] } }];
        window.__corvaneReceiveTexts?.(JSON.stringify(batch), { [`t${index}`]: line });
      });
      window.__fakeShell.endRun(runId, 0);
      return at;
    });
    // Keys typed while the rows are read and drawn, until the grid shows them all.
    let shown = false;
    let keysWhileLoading = 0;
    const typing = (async () => {
      while (!shown) {
        await page.keyboard.press('Space');
        keysWhileLoading += 1;
      }
    })();
    const summary = `${new Intl.NumberFormat('en-US').format(rows)} ${rows === 1 ? 'row' : 'rows'}`;
    const shownAt = await page.evaluate(
      ({ summary, long }) =>
        new Promise<number>((resolve) => {
          const check = () => {
            const counted = document.querySelector('.workspace .result-summary')?.textContent?.startsWith(`${summary} ·`);
            const drawn = document.querySelector(long ? '.workspace .grid-cell-size' : '.workspace .grid-row');
            if (!counted || drawn === null) {
              requestAnimationFrame(check);
              return;
            }
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve(performance.now());
              channel.port2.postMessage(null);
            });
          };
          check();
        }),
      { summary, long: valueBytes > PREVIEW_LENGTH },
    );
    shown = true;
    await typing;
    const loading = await takeObserved(page);
    const memory = residentMegabytes(pid);

    await startObserving(page);
    const typedFrom = Date.now();
    await page.keyboard.type(TYPED);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const typingMs = Date.now() - typedFrom;
    const typed = await takeObserved(page);

    if (valueBytes > PREVIEW_LENGTH) {
      expect(await page.locator('.workspace .grid-cell-size').first().innerText()).toBe(`… ${sizeText(valueBytes)}`);
    }
    expect(await page.locator('#sql').inputValue()).toContain(TYPED);
    expect(errors).toEqual([]);
    return {
      shownMs: shownAt - started,
      longestTaskMs: Math.max(0, ...loading.longTasks),
      inputToPaintWhileLoadingMs: Math.max(0, ...loading.inputs),
      keysWhileLoading,
      typingMs,
      inputToPaintTypingMs: Math.max(0, ...typed.inputs),
      peakMb: memory.peak,
      residentMb: memory.now,
    };
  } finally {
    await page.context().close();
  }
}

const ms = (value: number) => `${value.toFixed(0)} ms`;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? Number.NaN;

function row(label: string, runs: Figures[], pick: (figures: Figures) => number, target?: number): string {
  const values = runs.map(pick);
  const worst = Math.max(...values);
  const goal = target === undefined ? '' : `target <= ${target} ms: ${worst <= target ? 'ok' : 'OVER'}`;
  return `  ${label.padEnd(44)}${ms(median(values)).padStart(9)}${ms(worst).padStart(9)}   ${goal}`;
}

test("huge values: Execute of select repeat('x', n) and typing after it, page responsive throughout", async () => {
  const lines: string[] = [`  ${''.padEnd(44)}${'median'.padStart(9)}${'worst'.padStart(9)}`];
  for (const scenario of SCENARIOS) {
    const runs: Figures[] = [];
    for (let run = 0; run < RUNS; run += 1) runs.push(await measure(scenario));
    const keys = runs.map((figures) => figures.keysWhileLoading).join(', ');
    lines.push(
      `${scenario.name}, ${scenario.rows.toLocaleString('en-US')} row(s):`,
      row('Execute to all rows in and painted', runs, (f) => f.shownMs),
      row('longest task meanwhile', runs, (f) => f.longestTaskMs, INPUT_TO_PAINT_TARGET_MS),
      row(`input to paint meanwhile (${keys} keys)`, runs, (f) => f.inputToPaintWhileLoadingMs, INPUT_TO_PAINT_TARGET_MS),
      row(`typing ${TYPED.length} characters after, all of them`, runs, (f) => f.typingMs),
      row('input to paint while typing', runs, (f) => f.inputToPaintTypingMs, INPUT_TO_PAINT_TARGET_MS),
      `  the page's process, resident at its peak / once shown: ${runs.map((f) => `${f.peakMb.toFixed(0)} / ${f.residentMb.toFixed(0)} MB`).join(', ')}`,
    );
  }
  process.stdout.write(
    [
      '',
      'Large values in the page (Chromium, the host side faked; input to paint by Event Timing, 0 ms when no input took 16 ms):',
      ...lines,
      '',
      '',
    ].join('\n'),
  );
});
