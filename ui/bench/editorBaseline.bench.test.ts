// The SQL editor beside the plain text box it replaced, in Debian's Chromium
// on the built pages with a fake host, both measured in the same run:
// - the workspace's first paint: from navigation start until the frame in
//   which the SQL box shows its text, drawn before the editor's code has
//   loaded or by the editor (goal: at most 50 ms later than the text box);
//   and until the frame in which the editor itself (`#sql`) is drawn, which
//   the text box page reaches in its first paint;
// - a streamed chunk of a generation, from its arrival over the bridge until
//   the frame in which its text shows in the SQL box (goal: no slower than
//   the text box, median and worst).
// The text box's page is built from git, from the last commit that had it,
// and served as today's page is. Times are taken in the page, so the
// driver's round trips are not counted. Printed, never asserted: the
// machine's load is not the editor's fault.
import { mkdtemp, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import { CONFIG_PATH, launchChromium, openApp, type OpenedPage } from '../browser/support/browser';
import { configText, connection } from '../browser/support/appPages';
import { serveAppPage, type StaticServer } from '../browser/support/server';
import { chunk, waitForSpawn } from '../browser/support/workerRuns';
import { catalogLines, table } from '../core/testing/catalogRows';
import { buildPageAtCommit } from './support/pageAtCommit';
import { quantile } from './support/quantile';

// The last commit whose page had the plain text box, and what its build reads.
const TEXT_BOX_COMMIT = '5b4fdc9fc5451e8848850505de365a8ac0af1e16';
const TEXT_BOX_SOURCES = ['ui', 'build-settings.json'];

const LOADS = 15;
const CHUNKS = 50;
// A model's tokens come some milliseconds apart: each chunk lands on a page
// done with the one before, as in use, rather than queued behind it.
const CHUNK_GAP_MS = 20;
const FIRST_PAINT_LATER_GOAL_MS = 50;

const SQL = 'SELECT id, amount FROM ledger WHERE amount > 100';
const SCHEMA = catalogLines([table('public', 'ledger', [['id', 'bigint'], ['amount', 'numeric']])]).join('\n');
const SETTINGS = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234', queryInputValue: SQL };

type PageName = 'editor' | 'text box';

let browser: Browser;
let scratch: string;
let textBoxServer: StaticServer | null = null;
let textBoxSkipped: string | null = null;

beforeAll(async () => {
  scratch = await mkdtemp(path.join(tmpdir(), 'corvane-editor-baseline-'));
  const [launched, textBoxPage] = await Promise.all([
    launchChromium(),
    buildPageAtCommit(TEXT_BOX_COMMIT, TEXT_BOX_SOURCES, scratch),
  ]);
  browser = launched;
  if ('skipped' in textBoxPage) textBoxSkipped = textBoxPage.skipped;
  else textBoxServer = await serveAppPage(textBoxPage.dir);
}, 600_000);

afterAll(async () => {
  await browser?.close();
  await textBoxServer?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

// Watches the page from its start: the times, after navigation start, when
// the frames are painted in which the SQL box first shows its text (the text
// box's value; the text drawn before the editor loads, or the editor's) and
// in which the box with the id \`sql\` (the text box, the editor) is drawn.
// The message posted from a frame's callback comes once the frame is painted.
const SQL_BOX_PAINT_PROBE = `(() => {
  const sql = ${JSON.stringify(SQL)};
  const drawn = (element) => element !== null && element.getClientRects().length > 0;
  const textShown = () => {
    const box = document.getElementById('sql');
    if (box instanceof HTMLTextAreaElement) return drawn(box) && box.value === sql;
    const frame = document.querySelector('.sql-editor');
    return drawn(frame) && (frame.textContent || '').includes(sql);
  };
  const afterPaint = (name) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { window[name] = performance.now(); };
    channel.port2.postMessage(null);
  };
  let textSeen = false;
  const watch = () => {
    if (!textSeen && textShown()) {
      textSeen = true;
      afterPaint('__sqlTextPaintedAt');
    }
    if (textSeen && drawn(document.getElementById('sql'))) {
      afterPaint('__sqlBoxPaintedAt');
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
})();`;

// A page that breaks fails the run; a slow one never does.
async function closeChecked({ page, errors }: OpenedPage): Promise<void> {
  await page.context().close();
  expect(errors).toEqual([]);
}

interface FirstPaint {
  // The frame in which the SQL box shows its text.
  text: number;
  // The frame in which the box with the id `sql` is drawn.
  editor: number;
}

async function firstPaint(url: string): Promise<FirstPaint> {
  const opened = await openApp(browser, url, { files: { [CONFIG_PATH]: configText(SETTINGS) } }, undefined, [SQL_BOX_PAINT_PROBE]);
  opened.page.setDefaultTimeout(60_000);
  const handle = await opened.page.waitForFunction(() => {
    const times = window as unknown as { __sqlTextPaintedAt?: number; __sqlBoxPaintedAt?: number };
    const { __sqlTextPaintedAt: text, __sqlBoxPaintedAt: editor } = times;
    return text === undefined || editor === undefined ? null : { text, editor };
  });
  const painted = (await handle.jsonValue()) as FirstPaint;
  await closeChecked(opened);
  return painted;
}

// The generation's streamed text, chunk by chunk: the SELECT list grows, a
// few columns to a line.
function chunkTexts(): string[] {
  return Array.from({ length: CHUNKS }, (_, i) => (i === 0 ? 'SELECT col_0' : i % 5 === 0 ? `,\n  col_${i}` : `, col_${i}`));
}

// In the page: each chunk handed to the page as the host hands a run's
// lines, then the time until the frame is painted in which the SQL box shows
// the text so far (a textarea's value, the editor's drawn lines).
function streamInPage(page: Page, runId: number, lines: string[], texts: string[], gapMs: number): Promise<number[]> {
  return page.evaluate(
    async ({ runId, lines, texts, gapMs }) => {
      const shownText = () => {
        const box = document.getElementById('sql');
        if (box instanceof HTMLTextAreaElement) return box.value;
        return [...(box?.querySelectorAll('.cm-line') ?? [])].map((line) => line.textContent ?? '').join('\n');
      };
      const paintedWith = (expected: string) =>
        new Promise<number>((resolve) => {
          const watch = () => {
            if (shownText().trim() !== expected) {
              requestAnimationFrame(watch);
              return;
            }
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(performance.now());
            channel.port2.postMessage(null);
          };
          requestAnimationFrame(watch);
        });
      const times: number[] = [];
      let soFar = '';
      for (const [i, line] of lines.entries()) {
        soFar += texts[i];
        const arrived = performance.now();
        window.__fakeShell.emitLines(runId, [line]);
        times.push((await paintedWith(soFar.trim())) - arrived);
        await new Promise((resolve) => setTimeout(resolve, gapMs));
      }
      return times;
    },
    { runId, lines, texts, gapMs },
  );
}

async function chunkTimes(url: string): Promise<number[]> {
  const opened = await openApp(browser, url, { files: { [CONFIG_PATH]: configText(SETTINGS) } });
  const { page } = opened;
  page.setDefaultTimeout(60_000);
  await page.locator('#sql').waitFor();
  await page.locator('#question').fill('Which ledger entries are large?');
  await page.locator('#question').press('Control+Enter');
  // The generation reads the schema first.
  await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
  await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), SCHEMA);
  const runId = await waitForSpawn(page, 0);
  const texts = chunkTexts();
  const times = await streamInPage(page, runId, texts.map(chunk), texts, CHUNK_GAP_MS);
  await page.evaluate((id) => {
    window.__fakeShell.emitLines(id, ['data: [DONE]']);
    window.__fakeShell.endRun(id, 0);
  }, runId);
  await closeChecked(opened);
  return times;
}


const ms = (value: number) => `${value.toFixed(1)} ms`;
const signed = (value: number) => `${value >= 0 ? '+' : '−'}${Math.abs(value).toFixed(1)} ms`;

test('the SQL editor beside the text box: first paint and streamed chunks', async () => {
  const pages: [PageName, string][] = [['editor', inject('appUrl')]];
  if (textBoxServer) pages.push(['text box', textBoxServer.url]);

  // Loads alternate between the pages, so that a change in the machine's load
  // falls on both alike.
  const paints: Record<PageName, FirstPaint[]> = { editor: [], 'text box': [] };
  for (let load = 0; load < LOADS; load += 1) {
    const order = load % 2 === 0 ? pages : [...pages].reverse();
    for (const [name, url] of order) paints[name].push(await firstPaint(url));
  }
  const chunks: Record<PageName, number[]> = { editor: [], 'text box': [] };
  for (const [name, url] of pages) chunks[name] = await chunkTimes(url);
  for (const [name] of pages) {
    expect(paints[name]).toHaveLength(LOADS);
    expect(chunks[name]).toHaveLength(CHUNKS);
  }

  const load = loadavg().map((figure) => figure.toFixed(1)).join(' ');
  const lines = [`The SQL editor beside the text box it replaced (Chromium, load ${load} over 1, 5, 15 min)`];
  // The text box page draws its text and its `sql` box in the same frame: its
  // first paint is either figure.
  const paintsOf = (name: PageName, frame: keyof FirstPaint) => paints[name].map((paint) => paint[frame]);
  const paintMedian = (name: PageName, frame: keyof FirstPaint) => quantile(paintsOf(name, frame), 0.5);
  const paintFigures = (name: PageName, frame: keyof FirstPaint) =>
    `${ms(paintMedian(name, frame))} (median), ${ms(quantile(paintsOf(name, frame), 0.95))} (p95)`;
  const chunkWorst = (name: PageName) => Math.max(...chunks[name]);
  const chunkMedian = (name: PageName) => quantile(chunks[name], 0.5);
  const editorChunk = `editor ${ms(chunkMedian('editor'))} (median), ${ms(chunkWorst('editor'))} (worst)`;
  const textShown = `  workspace first paint, SQL text shown (before the editor's code or by the editor), ${LOADS} loads: editor page ${paintFigures('editor', 'text')}`;
  const editorReady = `  editor ready (#sql drawn), ${LOADS} loads: editor page ${paintFigures('editor', 'editor')}`;
  if (textBoxServer) {
    const textBox = `text box page ${paintFigures('text box', 'text')}`;
    const textLater = paintMedian('editor', 'text') - paintMedian('text box', 'text');
    const readyLater = paintMedian('editor', 'editor') - paintMedian('text box', 'text');
    lines.push(
      `${textShown}; ${textBox}; editor page ${signed(textLater)}, goal ≤ +${FIRST_PAINT_LATER_GOAL_MS} ms: ${textLater <= FIRST_PAINT_LATER_GOAL_MS ? 'met' : 'NOT MET'}`,
      `${editorReady}; ${textBox}; editor page ${signed(readyLater)}`,
    );
    const medianLater = chunkMedian('editor') - chunkMedian('text box');
    const worstLater = chunkWorst('editor') - chunkWorst('text box');
    lines.push(
      `  streamed chunk → shown, ${CHUNKS} chunks: ${editorChunk}; text box ${ms(chunkMedian('text box'))} (median), ${ms(chunkWorst('text box'))} (worst); ` +
        `editor ${signed(medianLater)} median, ${signed(worstLater)} worst, goal no slower: ${medianLater <= 0 && worstLater <= 0 ? 'met' : 'NOT MET'}`,
    );
  } else {
    lines.push(`  text box not measured: ${textBoxSkipped}`);
    lines.push(textShown, editorReady);
    lines.push(`  streamed chunk → shown, ${CHUNKS} chunks: ${editorChunk}`);
  }
  process.stdout.write([...lines, '', ''].join('\n'));
});
