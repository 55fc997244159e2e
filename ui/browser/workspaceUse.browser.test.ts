// The workspace under real use, in the built page against a fake host at the
// smallest window: failures that must read well, text that must never be
// lost, presses that overlap, and streaming SQL that stays in view.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { resultLines } from '../core/testing/resultLines';
import { catalogLines, table } from '../core/testing/catalogRows';

import { connection, eventually, takeConsoleErrors, useAppPages } from './support/appPages';
import { sqlText, type Viewport } from './support/browser';
import { chunk, stream, waitForSpawn } from './support/workerRuns';

const start = useAppPages();
const SMALLEST: Viewport = { width: 800, height: 600 };
const SETUP = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234' };

async function openWorkspace(stored: { queryInputValue?: string; lmStudioUrl?: string | null } = {}, secrets: Record<string, string> = {}) {
  const page = await start({ ...SETUP, ...stored }, { secrets }, SMALLEST);
  await page.locator('#sql').waitFor();
  return page;
}

const sqlBox = (page: Page) => page.locator('#sql');
const questionBox = (page: Page) => page.locator('#question');
const executeButton = (page: Page) => page.locator('form:has(#sql) button');
const generateButton = (page: Page) => page.locator('form:has(#question) button[type=submit]');
const panel = (page: Page) => page.locator('.error-panel');
const panelMessage = (page: Page) => page.locator('.error-panel .error-panel-message');
const grid = (page: Page) => page.locator('.workspace .results-grid');

// The worker's lines for a result, joined as its output.
function resultDocument(columns: string[], rows: unknown[][]): string {
  return resultLines(columns, rows).join('\n');
}

const SCHEMA = catalogLines([table('public', 'orders', [['id', 'integer']])]).join('\n');

async function answerExecute(page: Page, index: number, answer: { stdout?: string; stderr?: string; code?: number | null }) {
  await page.waitForFunction((i) => window.__fakeShell.executes.length > i, index);
  await page.evaluate(([i, a]) => window.__fakeShell.answerExecute(i, a), [index, answer] as const);
}

async function endRun(page: Page, runId: number, code = 0) {
  await page.evaluate(([id, c]) => window.__fakeShell.endRun(id, c), [runId, code] as const);
}

const killed = (page: Page) => page.evaluate(() => window.__fakeShell.killed);

describe('a worker that ends without a document', () => {
  test.each([
    {
      what: 'its fatal line',
      answer: { stderr: '2026/12/16 10:00:00 Error writing result: Broken pipe', code: 1 },
      message: '2026/12/16 10:00:00 Error writing result: Broken pipe',
    },
    {
      what: 'the program and its exit status when it printed nothing',
      answer: { code: 3 },
      message: 'The worker (sidecar) ended with exit status 3 without an answer',
    },
  ])('shows $what, not a parser message', async ({ answer, message }) => {
    const page = await openWorkspace({ queryInputValue: 'SELECT 1' });
    await executeButton(page).click();
    await answerExecute(page, 0, answer);
    await eventually(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe(`Error executing query:\n${message}`);
    expect(await panel(page).getAttribute('role')).toBe('alert');
    expect(takeConsoleErrors(page)).toEqual([`Error executing query: ${message}`]);
  });
});

describe('a long error', () => {
  const lines = Array.from({ length: 80 }, (_, i) => `line ${i + 1}: ${'detail '.repeat(i % 3 === 0 ? 30 : 2)}`);

  test('stays within the window, scrolls inside the panel, keeps its line breaks and can be selected', async () => {
    const page = await openWorkspace({ queryInputValue: 'SELECT broken' });
    await executeButton(page).click();
    await answerExecute(page, 0, { stdout: resultLines(null, [], { error: lines.join('\n') }).join('\n') });
    await eventually(() => panel(page).count()).toBe(1);

    const box = await panel(page).evaluate((element) => {
      const rect = element.getBoundingClientRect();
      return { bottom: rect.bottom, clientHeight: element.clientHeight, scrollHeight: element.scrollHeight, width: element.scrollWidth - element.clientWidth };
    });
    expect(box.bottom).toBeLessThanOrEqual(SMALLEST.height);
    expect(box.scrollHeight).toBeGreaterThan(box.clientHeight);
    // Long lines wrap rather than run out sideways.
    expect(box.width).toBe(0);
    expect(await panelMessage(page).innerText()).toBe(lines.join('\n'));

    // The wheel over the panel reaches the last line.
    await panel(page).hover();
    for (let i = 0; i < 40; i += 1) await page.mouse.wheel(0, 400);
    const last = page.getByText('line 80:', { exact: false });
    await eventually(() =>
      last.evaluate((element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        const text = [...range.getClientRects()].at(-1)!;
        const shown = element.closest('.error-panel')!.getBoundingClientRect();
        return text.bottom <= shown.bottom + 1 && text.bottom > shown.top;
      }),
    ).toBe(true);

    // A drag selects the text, as for copying it.
    const shown = (await panel(page).boundingBox())!;
    await page.mouse.move(shown.x + 20, shown.y + 20);
    await page.mouse.down();
    await page.mouse.move(shown.x + 300, shown.y + 100, { steps: 5 });
    await page.mouse.up();
    expect(await page.evaluate(() => window.getSelection()?.toString() ?? '')).toMatch(/line \d+:/);
    takeConsoleErrors(page);
  });
});

describe('hand-written SQL and "Generate SQL"', () => {
  test('a generation that fails at once leaves the SQL box as it was', async () => {
    // Setup is complete through an OpenAI key, but the stored pick is LM Studio's, and
    // OpenAI lists no chat model (the fake host's list holds "loaded-model" alone).
    const page = await openWorkspace({ lmStudioUrl: null }, { 'openai-api-key': 'sk-test' });
    await sqlBox(page).fill('SELECT my, own FROM work');
    await questionBox(page).fill('Anything?');
    await generateButton(page).click();
    expect(await sqlText(page)).toBe('SELECT my, own FROM work');
    await answerExecute(page, 0, { stdout: SCHEMA });
    const message = 'OpenAI lists no model to generate with. Configure another model provider in Settings.';
    await eventually(() => panel(page).innerText()).toBe(`Error generating query:\n${message}`);
    expect(await sqlText(page)).toBe('SELECT my, own FROM work');
    expect(takeConsoleErrors(page)).toEqual([`Error generating query: ${message}`]);
  });

  test('the box keeps its text until the first streamed text; Undo brings it back in one step, Redo the answer', async () => {
    const page = await openWorkspace();
    await sqlBox(page).fill('SELECT my, own FROM work');
    await questionBox(page).fill('Count orders');
    await generateButton(page).click();
    await answerExecute(page, 0, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    expect(await sqlText(page)).toBe('SELECT my, own FROM work');
    for (const part of ['SELECT ', 'count(*) ', 'FROM orders']) await stream(page, runId, [chunk(part)]);
    await eventually(() => sqlText(page)).toBe('SELECT count(*) FROM orders');
    await endRun(page, runId);
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');

    await sqlBox(page).focus();
    await page.keyboard.press('Control+z');
    await eventually(() => sqlText(page)).toBe('SELECT my, own FROM work');
    await page.keyboard.press('Control+Shift+z');
    await eventually(() => sqlText(page)).toBe('SELECT count(*) FROM orders');
    // What Execute runs is what the box shows.
    await page.keyboard.press('Control+z');
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    expect(await page.evaluate(() => window.__fakeShell.executes[1]!.env['DB_QUERY'])).toBe('SELECT my, own FROM work');
  });
});

describe('presses while a run is going', () => {
  test('a second Execute ends the first run; only the newest result shows and the button stays Stop until it ends', async () => {
    const page = await openWorkspace({ queryInputValue: 'SELECT 1 AS older' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await sqlBox(page).fill('SELECT 2 AS newer');
    // The button is Stop while a query runs; the chord in the box executes again.
    await sqlBox(page).press('Control+Enter');
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    const first = await page.evaluate(() => window.__fakeShell.executes[0]!.runId);
    await eventually(() => killed(page)).toEqual([first]);
    expect(await executeButton(page).innerText()).toBe('Stop');
    expect(await panel(page).count()).toBe(0);

    await answerExecute(page, 1, { stdout: resultDocument(['newer'], [[2]]) });
    await eventually(() => executeButton(page).innerText()).toBe('Execute');
    await eventually(() => grid(page).innerText()).toMatch(/^newer\b/);
  });

  test('Stop ends the generation at once: the SQL so far stays and nothing late arrives', async () => {
    const page = await openWorkspace();
    await questionBox(page).fill('First question');
    await generateButton(page).click();
    await answerExecute(page, 0, { stdout: SCHEMA });
    const run = await waitForSpawn(page, 0);
    await stream(page, run, [chunk('SELECT old')]);
    await eventually(() => sqlText(page)).toBe('SELECT old');

    const button = page.locator('form:has(#question) .query-form-button');
    expect(await button.innerText()).toBe('Stop');
    await button.click();
    await eventually(() => killed(page)).toEqual([run]);
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');
    await stream(page, run, [chunk(' AND STALE')]);
    expect(await sqlText(page)).toBe('SELECT old');
    // It says so, as a note rather than an error.
    expect(await panel(page).innerText()).toBe(
      'The generation was stopped. What the model had written so far stays in the SQL box.',
    );
    expect(await panel(page).getAttribute('role')).toBe('status');
  });

  test('a double click on Generate SQL or Execute starts the run, and its second click does not stop it', async () => {
    const page = await openWorkspace();
    await questionBox(page).fill('First question');
    await generateButton(page).dblclick();
    await answerExecute(page, 0, { stdout: SCHEMA });
    const run = await waitForSpawn(page, 0);
    await stream(page, run, [chunk('SELECT 1')]);
    await eventually(() => sqlText(page)).toBe('SELECT 1');
    expect(await page.locator('form:has(#question) .query-form-button').innerText()).toBe('Stop');
    expect(await killed(page)).toEqual([]);
    await stream(page, run, ['data: [DONE]']);
    await endRun(page, run);
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');

    await executeButton(page).dblclick();
    // The schema's read, the generation, and one run of the SQL (beside the generation's check).
    await eventually(() =>
      page.evaluate(() => window.__fakeShell.spawns.map((run) => run.env['CMD_TO_RUN']).filter((command) => command !== 'checkQuery')),
    ).toEqual([
      'execQuery',
      'oai',
      'execQuery',
    ]);
    expect(await executeButton(page).innerText()).toBe('Stop');
    expect(await killed(page)).toEqual([]);
    expect(await panel(page).count()).toBe(0);
  });
});

describe('streaming SQL', () => {
  const scrollState = (page: Page) =>
    page.locator('.sql-editor .cm-scroller').evaluate((box) => ({
      atEnd: box.scrollTop + box.clientHeight >= box.scrollHeight - 4,
      scrollTop: box.scrollTop,
      overflows: box.scrollHeight > box.clientHeight,
    }));

  test('the box follows the end of the text while it streams, unless the user scrolled up', async () => {
    const page = await openWorkspace();
    await questionBox(page).fill('Everything');
    await generateButton(page).click();
    await answerExecute(page, 0, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    for (let i = 1; i <= 20; i += 1) await stream(page, runId, [chunk(`SELECT ${i} AS column_${i}\n`)]);
    await eventually(() => sqlText(page)).toContain('column_20');
    expect(await scrollState(page)).toMatchObject({ atEnd: true, overflows: true });

    // Scrolled up, the box stays where the user put it.
    await sqlBox(page).hover();
    await page.mouse.wheel(0, -2000);
    await eventually(async () => (await scrollState(page)).scrollTop).toBe(0);
    for (let i = 21; i <= 25; i += 1) await stream(page, runId, [chunk(`SELECT ${i} AS column_${i}\n`)]);
    await eventually(() => sqlText(page)).toContain('column_25');
    expect(await scrollState(page)).toMatchObject({ scrollTop: 0, atEnd: false });

    // Back at the end, it follows again.
    await page.mouse.wheel(0, 4000);
    await eventually(async () => (await scrollState(page)).atEnd).toBe(true);
    await stream(page, runId, [chunk('SELECT 26 AS column_26\n')]);
    await eventually(() => sqlText(page)).toContain('column_26');
    expect((await scrollState(page)).atEnd).toBe(true);
    await endRun(page, runId);
  });
});
