// The SQL editor and the schema browser against their goals, in Debian's
// Chromium on the built page with a fake host:
// - a key typed into a 5,000-line text until the next frame is painted
//   (goal: at most 16 ms at the 95th percentile);
// - a letter typed after "FROM " until the completion's list is painted, over
//   a catalogue of 10,000 tables (goal: at most 50 ms);
// - a letter typed into the schema browser's filter over the same catalogue
//   until the filtered list is painted (goal: at most 50 ms per key).
// Times run from the key event's own time stamp, so the driver's round trips
// are not counted, to the end of the frame that shows the key; the same keys
// typed into a plain text box beside it show what this way of measuring and
// the machine allow at best. Printed, never asserted: the machine's load is not the
// editor's fault.
import { loadavg } from 'node:os';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import { CONFIG_PATH, launchChromium, openApp } from '../browser/support/browser';
import { configText, connection } from '../browser/support/appPages';
import { catalogLines, table } from '../core/testing/catalogRows';
import { quantile } from './support/quantile';

const LINES = 5_000;
const TABLES = 10_000;
const KEYS = 120;
const TRIALS = 30;
const GOALS = { keystrokeP95: 16, completion: 50, filter: 50 };

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});


async function openWorkspace(sql: string): Promise<Page> {
  const settings = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234', queryInputValue: sql };
  const { page } = await openApp(browser, inject('appUrl'), { files: { [CONFIG_PATH]: configText(settings) } });
  page.setDefaultTimeout(60_000);
  await page.locator('#sql').waitFor();
  return page;
}

// In the page: for each key pressed, the time from the key event until the
// frame is painted in which `shown` (a selector) finds something, or any frame.
async function recordKeys(page: Page, shown: string | null): Promise<void> {
  await page.evaluate((selector) => {
    const ready = () => selector === null || document.querySelector(selector) !== null;
    const times: number[] = [];
    (window as unknown as { keyTimes: number[] }).keyTimes = times;
    const painted = (since: number) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => times.push(performance.now() - since);
      requestAnimationFrame(() => channel.port2.postMessage(null));
    };
    document.addEventListener(
      'keydown',
      (event) => {
        if (event.key.length !== 1) return;
        const since = event.timeStamp;
        const wait = () => (ready() ? painted(since) : requestAnimationFrame(wait));
        // The key's own input events run in this task, before any frame: a
        // frame asked for now is the first that can show the key.
        queueMicrotask(wait);
      },
      true,
    );
  }, shown);
}

// The times so far, once the last key's frame has had time to come.
const keyTimes = (page: Page) =>
  page.evaluate(async () => {
    await new Promise((resolve) => setTimeout(resolve, 200));
    return (window as unknown as { keyTimes: number[] }).keyTimes.splice(0);
  });

async function readCatalogue(page: Page): Promise<void> {
  await page.keyboard.press('Control+b');
  await page.getByRole('button', { name: 'Read schema' }).click();
  await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
  const tables = Array.from({ length: TABLES }, (_, i) =>
    table(`s${i % 20}`, `ledger_${String(i).padStart(5, '0')}`, [['id', 'bigint'], ['amount', 'numeric'], ['booked_at', 'timestamptz']]),
  );
  await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), catalogLines(tables, '16.4', ['s0']).join('\n'));
  await page.locator('.schema-row').first().waitFor();
}

test('the SQL editor: typing, completion and the schema filter', async () => {
  const lines: string[] = [];
  const row = (label: string, figures: number[], goal: number, q = 0.95) => {
    const shown = quantile(figures, q);
    lines.push(
      `  ${label.padEnd(46)}${`${quantile(figures, 0.5).toFixed(1)} ms`.padStart(10)}${`${shown.toFixed(1)} ms`.padStart(10)}${`${Math.max(...figures).toFixed(1)} ms`.padStart(10)}${`≤ ${goal} ms`.padStart(10)}  ${shown <= goal ? 'ok' : 'OVER'}`,
    );
  };

  // Typing at the end of a long text, and in its middle.
  const text = Array.from({ length: LINES }, (_, i) => `SELECT id, amount FROM ledger_${i} WHERE booked_at > now() - interval '${i} days';`).join('\n');
  const typing = await openWorkspace(text);
  await recordKeys(typing, null);
  await typing.locator('#sql').focus();
  await typing.keyboard.press('Control+End');
  await typing.keyboard.type(' x'.repeat(KEYS / 2), { delay: 25 });
  const atEnd = await keyTimes(typing);
  await typing.keyboard.press('Control+Home');
  for (let i = 0; i < LINES / 2; i += 500) await typing.keyboard.press('PageDown');
  await typing.keyboard.type(' y'.repeat(KEYS / 2), { delay: 25 });
  const inMiddle = await keyTimes(typing);
  expect(atEnd.length + inMiddle.length).toBeGreaterThan(KEYS / 2);
  row(`key → painted, ${LINES.toLocaleString('en')} lines, at the end`, atEnd, GOALS.keystrokeP95);
  row(`key → painted, ${LINES.toLocaleString('en')} lines, in the middle`, inMiddle, GOALS.keystrokeP95);

  // The same keys into the browser's own text box holding the same text, on
  // the same page: what this machine and this way of measuring allow at best.
  await typing.evaluate((value) => {
    const box = document.createElement('textarea');
    box.id = 'plain-text-box';
    box.value = value;
    Object.assign(box.style, { position: 'fixed', inset: '0', zIndex: '1000', font: '13px monospace' });
    document.body.append(box);
  }, text);
  await typing.locator('#plain-text-box').focus();
  await typing.keyboard.press('Control+End');
  await typing.keyboard.type(' x'.repeat(KEYS / 2), { delay: 25 });
  const plainBox = await keyTimes(typing);
  expect(plainBox.length).toBeGreaterThan(0);
  row(`same keys, the browser's plain text box`, plainBox, GOALS.keystrokeP95);
  await typing.context().close();

  // Completion and the filter over a large catalogue.
  const page = await openWorkspace('');
  await readCatalogue(page);
  await page.locator('#sql').focus();
  await page.keyboard.type('SELECT * FROM ');
  await recordKeys(page, '.cm-tooltip-autocomplete li');
  for (let trial = 0; trial < TRIALS; trial += 1) {
    await page.keyboard.type('l');
    await page.locator('.cm-tooltip-autocomplete li').first().waitFor();
    await page.waitForFunction((count) => (window as unknown as { keyTimes: number[] }).keyTimes.length > count, trial);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Backspace');
  }
  const completion = await keyTimes(page);
  expect(completion.length).toBe(TRIALS);
  row(`completion list, ${TABLES.toLocaleString('en')} tables`, completion, GOALS.completion);

  await page.context().close();

  const filtering = await openWorkspace('');
  await readCatalogue(filtering);
  const box = filtering.getByRole('searchbox', { name: 'Filter tables and columns' });
  await box.focus();
  await recordKeys(filtering, '.schema-row');
  for (let trial = 0; trial < TRIALS / 10; trial += 1) {
    await filtering.keyboard.type('ledger_0123', { delay: 30 });
    await box.fill('');
  }
  const filtered = await keyTimes(filtering);
  expect(filtered.length).toBeGreaterThan(0);
  row(`schema filter per key, ${TABLES.toLocaleString('en')} tables`, filtered, GOALS.filter);
  await filtering.context().close();

  process.stdout.write(
    [
      `The SQL editor (Chromium, load ${loadavg()[0]!.toFixed(1)}): median, 95th percentile, worst, goal`,
      ...lines,
      '',
      '',
    ].join('\n'),
  );
});
