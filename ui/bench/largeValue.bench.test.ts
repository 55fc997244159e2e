// One huge value in the built page, against the goal that the page answers
// input within 100 ms throughout: Execute of `select repeat('x', n)` with the
// worker's lines handed to the page as the host hands a long line (beside
// its event batch), then typing in the SQL box once the value is shown. The
// lines are built in the page beforehand, so neither building them nor the
// driver's transport is timed; the host's own part (reading the worker,
// passing the text into the web view) is not in these figures. Printed,
// never asserted: only a broken page fails.
import type { Browser, CDPSession, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import { CONFIG_PATH, launchChromium, openApp } from '../browser/support/browser';

const MEGABYTE = 1024 * 1024;
const SIZES_MB = [10, 100];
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
  heapMb: number;
}

declare global {
  interface Window {
    __bench: { line: string | null; longTasks: number[]; inputs: number[]; observers: PerformanceObserver[] };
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

async function heapMegabytes(cdp: CDPSession): Promise<number> {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
}

async function measure(megabytes: number): Promise<Figures> {
  const { page, errors } = await openApp(browser, inject('appUrl'), { files: { [CONFIG_PATH]: config } });
  try {
    const cdp = await page.context().newCDPSession(page);
    await page.locator('#sql').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    const heapBefore = await heapMegabytes(cdp);
    await page.evaluate((length) => {
      window.__bench = { line: JSON.stringify({ count: 1, values: [['x'.repeat(length)]] }), longTasks: [], inputs: [], observers: [] };
    }, megabytes * MEGABYTE);

    await startObserving(page);
    const started = await page.evaluate(() => {
      const { runId } = window.__fakeShell.executes[0]!;
      const batch = [{ event: 'shell.lines', payload: { runId, stream: 'stdout', lines: ['{"columns":["repeat"],"bigints":[]}', { $text: 't1' }, '{"error":null,"cut":false,"command":null}'] } }];
      const line = window.__bench.line as string;
      window.__bench.line = null;
      const at = performance.now();
      window.__corvaneReceiveTexts?.(JSON.stringify(batch), { t1: line });
      window.__fakeShell.endRun(runId, 0);
      return at;
    });
    // Keys typed while the value is read and drawn, until the grid shows it.
    let shown = false;
    let keysWhileLoading = 0;
    const typing = (async () => {
      while (!shown) {
        await page.keyboard.press('Space');
        keysWhileLoading += 1;
      }
    })();
    const shownAt = await page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const check = () => {
            if (document.querySelector('.workspace .grid-cell-size') === null) {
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
    );
    shown = true;
    await typing;
    const loading = await takeObserved(page);

    await startObserving(page);
    const typedFrom = Date.now();
    await page.keyboard.type(TYPED);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const typingMs = Date.now() - typedFrom;
    const typed = await takeObserved(page);

    const shownText = await page.locator('.workspace .grid-cell-size').innerText();
    expect(shownText).toBe(`… ${megabytes} MB`);
    expect(await page.locator('#sql').inputValue()).toContain(TYPED);
    const heap = (await heapMegabytes(cdp)) - heapBefore;
    expect(errors).toEqual([]);
    return {
      shownMs: shownAt - started,
      longestTaskMs: Math.max(0, ...loading.longTasks),
      inputToPaintWhileLoadingMs: Math.max(0, ...loading.inputs),
      keysWhileLoading,
      typingMs,
      inputToPaintTypingMs: Math.max(0, ...typed.inputs),
      heapMb: heap,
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

test("one huge value: Execute of select repeat('x', n) and typing after it, page responsive throughout", async () => {
  const lines: string[] = [`  ${''.padEnd(44)}${'median'.padStart(9)}${'worst'.padStart(9)}`];
  for (const megabytes of SIZES_MB) {
    const runs: Figures[] = [];
    for (let run = 0; run < RUNS; run += 1) runs.push(await measure(megabytes));
    const keys = runs.map((figures) => figures.keysWhileLoading).join(', ');
    lines.push(
      `${megabytes} MB value:`,
      row(`Execute to the cell painted ("… ${megabytes} MB")`, runs, (f) => f.shownMs),
      row('longest task meanwhile', runs, (f) => f.longestTaskMs, INPUT_TO_PAINT_TARGET_MS),
      row(`input to paint meanwhile (${keys} keys)`, runs, (f) => f.inputToPaintWhileLoadingMs, INPUT_TO_PAINT_TARGET_MS),
      row(`typing ${TYPED.length} characters after, all of them`, runs, (f) => f.typingMs),
      row('input to paint while typing', runs, (f) => f.inputToPaintTypingMs, INPUT_TO_PAINT_TARGET_MS),
      `  page heap with the result shown: ${runs.map((f) => `${f.heapMb.toFixed(0)} MB`).join(', ')}`,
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
