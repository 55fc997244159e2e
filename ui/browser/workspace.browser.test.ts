// The main workspace in the built page, against a fake host whose worker runs
// the tests answer by hand: streaming, overlapping runs, failures, focus.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, test } from 'vitest';

import type { ResultEnd } from '../core/results/resultDocument';
import { resultLines } from '../core/testing/resultLines';
import { catalogLines, table } from '../core/testing/catalogRows';
import { CONFIG_PATH, launchChromium, openApp, sqlText, type FakeShellInit, type OpenedPage } from './support/browser';
import { chunk, stream, waitForSpawn } from './support/workerRuns';

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

interface Stored {
  queryInputValue?: string;
  questionInputValue?: string;
  lmStudioUrl?: string | null;
  lmStudioContextTokens?: number;
}

function configText({ queryInputValue = '', questionInputValue = '', lmStudioUrl = 'http://127.0.0.1:1234', lmStudioContextTokens }: Stored) {
  return JSON.stringify({
    ...(lmStudioContextTokens !== undefined ? { lmStudioContextTokens } : {}),
    databases: [
      { id: 'db1', label: 'Shop', host: '127.0.0.1', port: 5432, user: 'shop', password: '', database: 'shop', ssl: false },
    ],
    autoFixQueries: true,
    lmStudioUrl,
    openAiKey: null,
    selectedModel: 'lm-studio',
    activeDatabaseId: 'db1',
    queryInputValue,
    questionInputValue,
  });
}

// `secrets` seeds the credential store, where an OpenAI key lives.
async function openWorkspace(
  stored: Stored = {},
  secrets: Record<string, string> = {},
  modelLists: FakeShellInit['modelLists'] = {},
): Promise<OpenedPage> {
  const opened = await openApp(browser, inject('appUrl'), { files: { [CONFIG_PATH]: configText(stored) }, secrets, modelLists });
  await opened.page.locator('#sql').waitFor();
  return opened;
}

const sqlBox = (page: Page) => page.locator('#sql');
const questionBox = (page: Page) => page.locator('#question');
const executeButton = (page: Page) => page.locator('form:has(#sql) button');
const generateButton = (page: Page) => page.locator('form:has(#question) button[type="submit"]');
const refreshButton = (page: Page) => page.locator('form:has(#question) .query-form-action');
const panel = (page: Page) => page.locator('.error-panel');
const grid = (page: Page) => page.locator('.workspace .results-grid');
const summary = (page: Page) => page.locator('.workspace .result-summary');

// The worker's lines for a result (none but the last for no columns), joined as its output.
function resultDocument(columns: string[] | null, rows: unknown[][], end: Partial<ResultEnd> = {}): string {
  return resultLines(columns, rows, end).join('\n');
}

async function answerExecute(page: Page, index: number, stdout: string, code = 0, stderr = '') {
  await page.waitForFunction((i) => window.__fakeShell.executes.length > i, index);
  await page.evaluate(([i, out, c, err]) => window.__fakeShell.answerExecute(i, { stdout: out, code: c, stderr: err }), [
    index,
    stdout,
    code,
    stderr,
  ] as const);
}

const executeEnv = (page: Page, index: number) => page.evaluate((i) => window.__fakeShell.executes[i]?.env, index);
const storedConfig = (page: Page) => page.evaluate(() => window.__fakeShell.config());

// The introspection run of a generation, answered with one table.
const SCHEMA = catalogLines([table('public', 'orders', [['id', 'integer']])]).join('\n');

async function endRun(page: Page, runId: number, code = 0, stderr: string[] = []) {
  if (stderr.length > 0) await page.evaluate(([id, l]) => window.__fakeShell.emitLines(id, l, 'stderr'), [runId, stderr] as const);
  await page.evaluate(([id, c]) => window.__fakeShell.endRun(id, c), [runId, code] as const);
}

describe('first show', () => {
  test.each([
    { stored: 'SELECT 1', focused: 'sql' },
    { stored: '', focused: 'question' },
  ])('with a stored SQL text of "$stored" the $focused box has the focus', async ({ stored, focused }) => {
    const { page, errors } = await openWorkspace({ queryInputValue: stored, questionInputValue: 'How many orders?' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe(focused);
    // The caret waits after the text that came back: in the question box at
    // its end, in the SQL editor with nothing of its text after it.
    const caret = await page.evaluate(() => {
      const focusedBox = document.activeElement as HTMLElement;
      if (focusedBox instanceof HTMLTextAreaElement) return focusedBox.selectionStart;
      const selection = document.getSelection()!;
      const after = document.createRange();
      after.selectNodeContents(focusedBox);
      after.setStart(selection.focusNode!, selection.focusOffset);
      return focusedBox.textContent!.length - after.toString().length;
    });
    expect(caret).toBe(focused === 'sql' ? stored.length : 'How many orders?'.length);
    expect(await sqlText(page)).toBe(stored);
    expect(await questionBox(page).inputValue()).toBe('How many orders?');
    expect(await page.locator('.empty-state').innerText()).toBe('Once you execute a query, results will appear here.');
    expect(errors).toEqual([]);
  });

  test('pressing a label focuses its box; Tab goes from the question box straight to the SQL box', async () => {
    const { page } = await openWorkspace();
    await page.getByText('SQL', { exact: true }).click();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('sql');
    await page.getByText('English', { exact: true }).click();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('question');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('sql');
  });

  test('the look: two equal columns in a padded area, labels, boxes and the quiet empty state', async () => {
    const { page } = await openWorkspace();
    const look = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      const forms = style('.workspace-forms');
      const frame = style('.sql-editor');
      const box = style('#sql');
      const label = style('label[id="' + document.getElementById('sql')!.getAttribute('aria-labelledby') + '"]');
      const empty = style('.empty-state');
      const question = document.querySelector('#question')!.getBoundingClientRect();
      const sql = document.querySelector('.sql-editor')!.getBoundingClientRect();
      return {
        padding: forms.padding,
        gap: forms.columnGap,
        shadow: forms.boxShadow,
        sameWidth: Math.abs(question.width - sql.width) < 1,
        boxHeight: frame.height,
        boxFont: [box.fontSize, box.fontFamily.includes('mono')],
        boxResize: frame.resize,
        boxBackground: frame.backgroundColor,
        label: [label.fontSize, label.fontWeight, label.lineHeight],
        emptyColour: empty.color,
        emptyFontSize: empty.fontSize,
        emptySelect: empty.userSelect,
        placeholder: (document.querySelector('#question') as HTMLTextAreaElement).placeholder,
        spellcheck: document.querySelector('#sql')!.getAttribute('spellcheck'),
      };
    });
    expect(look).toEqual({
      padding: '16px',
      gap: '16px',
      shadow: 'rgba(0, 0, 0, 0.05) 0px 1px 2px 0px',
      sameWidth: true,
      boxHeight: '160px',
      boxFont: ['12px', true],
      boxResize: 'none',
      boxBackground: 'rgb(255, 255, 255)',
      label: ['14px', '500', '14px'],
      emptyColour: 'rgb(114, 114, 113)',
      emptyFontSize: '12px',
      emptySelect: 'none',
      placeholder: 'What do you want to know about your data?',
      spellcheck: 'false',
    });
  });
});

describe('executing', () => {
  test('Execute runs the SQL as it stood at the press and shows the rows; the text is stored', async () => {
    const { page, errors } = await openWorkspace();
    await sqlBox(page).fill('SELECT id, big FROM t');
    await executeButton(page).click();
    await expect.poll(() => executeButton(page).innerText()).toBe('Stop');
    await sqlBox(page).fill('SELECT changed');
    const env = await executeEnv(page, 0);
    expect(env).toMatchObject({ CMD_TO_RUN: 'execQuery', DB_QUERY: 'SELECT id, big FROM t' });
    await answerExecute(page, 0, resultDocument(['id', 'big'], [[1, 9007199254740993n]]));
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    await expect.poll(() => grid(page).innerText()).toContain('9007199254740993');
    // The box's text is stored as it changes: the text typed after the press.
    await expect.poll(async () => (await storedConfig(page))?.['queryInputValue']).toBe('SELECT changed');
    expect(errors).toEqual([]);
  });

  test('Execute with an empty box stores the empty text, empties the panel, runs nothing and keeps the grid', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1' });
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument(['n'], [[1]]));
    await expect.poll(() => grid(page).innerText()).toContain('n');
    await sqlBox(page).fill('');
    await executeButton(page).click();
    await expect.poll(async () => (await storedConfig(page))?.['queryInputValue']).toBe('');
    expect(await page.evaluate(() => window.__fakeShell.executes.length)).toBe(1);
    expect(await grid(page).innerText()).toContain('n');
    expect(await panel(page).count()).toBe(0);
  });

  test('a failure hides the grid behind the panel; the next press shows the earlier grid again', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1 AS first' });
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument(['first'], [[1]]));
    await expect.poll(() => grid(page).innerText()).toContain('first');

    await sqlBox(page).fill('SELECT * FROM nowhere');
    await executeButton(page).click();
    await answerExecute(page, 1, resultDocument(null, [], { error: 'relation "nowhere"\ndoes not exist' }));
    await expect.poll(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe('Error executing query:\nrelation "nowhere"\ndoes not exist');
    expect(await page.locator('.empty-state').count()).toBe(0);
    expect(await page.evaluate(() => document.body.innerText)).not.toContain('first');

    // Any press empties the panel; an empty Execute runs nothing.
    await sqlBox(page).fill('');
    await executeButton(page).click();
    await expect.poll(() => panel(page).count()).toBe(0);
    expect(await grid(page).innerText()).toContain('first');
  });

  test("a worker that dies shows its fatal line in the panel, selectable and wrapped", async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1' });
    await sqlBox(page).focus();
    await page.keyboard.press('Control+Enter');
    await answerExecute(page, 0, '', 1, 'fatal: could not connect');
    await expect.poll(() => panel(page).count()).toBe(1);
    const look = await panel(page).evaluate((element) => {
      const style = getComputedStyle(element);
      return { select: style.userSelect, font: style.fontSize, padding: style.padding, mono: style.fontFamily.includes('mono') };
    });
    expect(look).toEqual({ select: 'text', font: '12px', padding: '16px', mono: true });
    expect(await panel(page).innerText()).toBe('Error executing query:\nfatal: could not connect');
  });

  test('while a query runs Execute is Stop: Stop kills the run and the panel says the query was stopped', async () => {
    const { page, errors } = await openWorkspace({ queryInputValue: 'SELECT pg_sleep(60)' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await expect.poll(() => executeButton(page).innerText()).toBe('Stop');
    await executeButton(page).click();
    await expect.poll(() => page.evaluate(() => window.__fakeShell.killed.length)).toBe(1);
    await expect.poll(() => panel(page).innerText()).toBe('The query was stopped.');
    expect(await page.locator('.error-panel[role="status"]').count()).toBe(1);
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    // Execute again runs the text anew.
    await executeButton(page).click();
    await answerExecute(page, 1, resultDocument(['a'], [[1]]));
    await expect.poll(() => grid(page).innerText()).toMatch(/^a\b/);
    expect(errors).toEqual([]);
  });

  test('overlapping runs: the newer press ends the older run, whose result never shows', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1 AS a' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await sqlBox(page).fill('SELECT 2 AS b');
    // The button is Stop now; the chord in the box still executes.
    await sqlBox(page).press('Control+Enter');
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    await expect.poll(() => page.evaluate(() => window.__fakeShell.executes[0]!.answered)).toBe(true);
    expect(await executeButton(page).innerText()).toBe('Stop');
    await answerExecute(page, 1, resultDocument(['b'], [[2]]));
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    await expect.poll(() => grid(page).innerText()).toMatch(/^b\b/);
    expect(await panel(page).count()).toBe(0);
  });

  test('a statement without a result set shows an empty white area, not the hint', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'CREATE TABLE t ()' });
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument(null, [], { command: 'CREATE TABLE' }));
    await expect.poll(() => page.locator('.empty-state').count()).toBe(0);
    expect(await panel(page).count()).toBe(0);
    expect(await grid(page).innerText()).toBe('');
    expect(await summary(page).innerText()).toMatch(/^CREATE TABLE · [\d.]+ m?s$/);
  });

  test('rows show as each batch arrives, while Execute stays Stop until the last line', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT a.name, b.name FROM a JOIN b' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    const runId = await page.evaluate(() => window.__fakeShell.executes[0]!.runId);
    const [head, , last] = resultLines(['name', 'name'], [['x', 'y']]) as [string, string, string];
    await stream(page, runId, [head, '{"count":1,"values":[["Ada"],["Bach"]]}']);
    await expect.poll(() => grid(page).innerText()).toContain('Bach');
    expect(await page.$$eval('.grid-cell', (cells) => cells.map((cell) => cell.textContent))).toEqual(['Ada', 'Bach']);
    expect(await page.$$eval('.grid-header-cell', (cells) => cells.map((cell) => cell.textContent))).toEqual(['name', 'name']);
    expect(await executeButton(page).innerText()).toBe('Stop');
    expect(await summary(page).innerText()).toBe('1 row');

    await stream(page, runId, ['{"count":2,"values":[["Grace","Edsger"],["Haydn","Ives"]]}', last]);
    await endRun(page, runId);
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    expect(await summary(page).innerText()).toMatch(/^3 rows · [\d.]+ m?s$/);
    expect(await grid(page).innerText()).toContain('Ives');
  });

  test('a text whose statements gave several results says it shows the first', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1 AS a; SELECT 2 AS b' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    const runId = await page.evaluate(() => window.__fakeShell.executes[0]!.runId);
    const [head, rows] = resultLines(['a'], [[1]]) as [string, string];
    await stream(page, runId, [head, rows, '{"error":null,"cut":false,"command":null,"statements":2,"resultSets":2}']);
    await endRun(page, runId);
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    expect(await summary(page).innerText()).toMatch(/^1 row · 2 statements ran; showing the result of the first · [\d.]+ m?s$/);
  });

  test('an error after rows replaces them with the panel, as before', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1 / (3 - g) FROM generate_series(1, 5) g' });
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    const runId = await page.evaluate(() => window.__fakeShell.executes[0]!.runId);
    const [head] = resultLines(['n'], [[1]]) as [string];
    await stream(page, runId, [head, '{"count":2,"values":[[0,1]]}']);
    await expect.poll(() => grid(page).count()).toBe(1);
    await stream(page, runId, [JSON.stringify({ error: 'ERROR: division by zero', cut: false, command: null })]);
    await endRun(page, runId);
    await expect.poll(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe('Error executing query:\nERROR: division by zero');
    expect(await grid(page).count()).toBe(0);
  });

  test('a result cut at the row limit says so above the grid', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT * FROM events' });
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument(['id'], [[1], [2]], { cut: true }));
    await expect.poll(() => summary(page).innerText()).toMatch(/^Showing the first 2 rows · [\d.]+ m?s$/);
  });
});

describe('keys', () => {
  test.each([
    { box: 'sql', runs: 'execute' },
    { box: 'question', runs: 'generate' },
  ])('Control+Return in the $box box submits its form; Return and Shift+Return type line breaks', async ({ box, runs }) => {
    const { page } = await openWorkspace();
    const target = page.locator(`#${box}`);
    await target.focus();
    await page.keyboard.type('one');
    await page.keyboard.press('Enter');
    await page.keyboard.type('two');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('three');
    const typed = () => (box === 'sql' ? sqlText(page) : target.inputValue());
    expect(await typed()).toBe('one\ntwo\nthree');
    expect(await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd.startsWith('shell.') && (c.args['env'] as Record<string, string> | undefined)?.['CMD_TO_RUN'] !== 'listModels').length)).toBe(0);
    await page.keyboard.press('Control+Enter');
    if (runs === 'execute') {
      await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
      expect((await executeEnv(page, 0))?.['DB_QUERY']).toBe('one\ntwo\nthree');
    } else {
      // The generation starts by reading the schema.
      await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
      expect((await executeEnv(page, 0))?.['DB_QUERY']).toContain('pg_catalog.pg_class');
    }
    expect(await typed()).toBe('one\ntwo\nthree');
  });
});

describe('generating', () => {
  test('the SQL of the answer streams into the SQL box without its fence, overwriting edits; the question is stored', async () => {
    const { page, errors } = await openWorkspace({ queryInputValue: 'old text' });
    await questionBox(page).fill('How many orders?');
    await generateButton(page).click();
    // While it runs, the form's button offers Stop.
    await expect.poll(() => page.locator('form:has(#question) .query-form-button').innerText()).toBe('Stop');
    // The text stays until the first streamed text replaces it.
    expect(await sqlText(page)).toBe('old text');
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    const env = await page.evaluate((id) => window.__fakeShell.spawns.find((run) => run.runId === id)!.env, runId);
    expect(env).toMatchObject({ CMD_TO_RUN: 'oai', API_BASE_URL: 'http://127.0.0.1:1234/v1', API_KEY: 'lm-studio' });
    expect(JSON.parse(env['REQUEST_BODY'] ?? '{}')).toMatchObject({ model: 'loaded-model' });
    expect(env['REQUEST_BODY']).toContain('orders');

    await stream(page, runId, [chunk('```sql\nSELECT count(*)')]);
    await expect.poll(() => sqlText(page)).toBe('SELECT count(*)');
    await sqlBox(page).fill('my own edit');
    await stream(page, runId, [chunk(' FROM orders\n```')]);
    await expect.poll(() => sqlText(page)).toBe('SELECT count(*) FROM orders\n');
    await stream(page, runId, ['data: [DONE]']);
    await endRun(page, runId);
    await expect.poll(() => generateButton(page).innerText()).toBe('Generate SQL');
    expect(await sqlText(page)).toBe('SELECT count(*) FROM orders\n');
    await expect.poll(async () => (await storedConfig(page))?.['questionInputValue']).toBe('How many orders?');
    // The SQL box's text is stored as it changes, the generated text too.
    await expect.poll(async () => (await storedConfig(page))?.['queryInputValue']).toBe('SELECT count(*) FROM orders\n');
    expect(errors).toEqual([]);
  });

  test('a generation that fails half-way keeps the partial SQL and shows the worker message', async () => {
    const { page } = await openWorkspace({ questionInputValue: 'before' });
    await questionBox(page).fill('Top customers?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, [chunk('SELECT name FROM')]);
    await endRun(page, runId, 1, ['2026-12-15 10:00:00 connection reset']);
    await expect.poll(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe('Error generating query:\n2026-12-15 10:00:00 connection reset');
    expect(await sqlText(page)).toBe('SELECT name FROM');
    // Typed text is stored as typed, whatever came of the generation.
    await expect.poll(async () => (await storedConfig(page))?.['questionInputValue']).toBe('Top customers?');
  });

  test("with the stored pick's provider gone, the first model of a configured provider is used", async () => {
    // Setup is complete through an OpenAI key, but the stored pick is LM Studio's.
    const { page } = await openWorkspace(
      { lmStudioUrl: null, queryInputValue: 'SELECT 1' },
      { 'openai-api-key': 'sk-test' },
      { 'https://api.openai.com/v1': { stdout: '{"object":"list","data":[{"id":"gpt-4o"}]}' } },
    );
    await questionBox(page).fill('Anything?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    const env = await page.evaluate((id) => window.__fakeShell.spawns.find((run) => run.runId === id)!.env, runId);
    expect(env).toMatchObject({ CMD_TO_RUN: 'oai', API_BASE_URL: 'https://api.openai.com/v1', API_KEY: 'sk-test' });
    expect(JSON.parse(env['REQUEST_BODY'] ?? '{}')).toMatchObject({ model: 'gpt-4o' });
    await stream(page, runId, [chunk('SELECT 2'), 'data: [DONE]']);
    await endRun(page, runId);
    await expect.poll(() => generateButton(page).innerText()).toBe('Generate SQL');
    expect(await sqlText(page)).toBe('SELECT 2');
    expect(await panel(page).count()).toBe(0);
  });

  test('a second generation supersedes the first: its worker is ended and its later lines change nothing', async () => {
    const { page, errors } = await openWorkspace();
    await questionBox(page).fill('First?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    const first = await waitForSpawn(page, 0);
    await stream(page, first, [chunk('SELECT 1')]);
    await expect.poll(() => sqlText(page)).toBe('SELECT 1');
    // The button offers Stop meanwhile; the keyboard asks again.
    await questionBox(page).fill('Second?');
    await questionBox(page).press('Control+Enter');
    const second = await waitForSpawn(page, 1);
    expect(await page.evaluate(() => window.__fakeShell.killed)).toEqual([first]);
    await stream(page, second, [chunk('SELECT 2')]);
    await stream(page, first, [chunk(' + 1')]);
    await endRun(page, second);
    await expect.poll(() => sqlText(page)).toBe('SELECT 2');
    await expect.poll(async () => (await storedConfig(page))?.['questionInputValue']).toBe('Second?');
    expect(await panel(page).count()).toBe(0);
    // The schema was read once: the second generation found it cached.
    expect(await page.evaluate(() => window.__fakeShell.executes.length)).toBe(1);
    expect(errors).toEqual([]);
  });

  test.each([
    { how: 'after a statement that changes the schema', sql: 'CREATE TABLE refunds (id int)', again: true },
    { how: 'not after a query', sql: 'SELECT 1', again: false },
  ])('the schema is read again $how', async ({ sql, again }) => {
    const { page } = await openWorkspace();
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    await endRun(page, await waitForSpawn(page, 0));
    await expect.poll(() => generateButton(page).innerText()).toBe('Generate SQL');
    await sqlBox(page).fill(sql);
    await executeButton(page).click();
    await answerExecute(page, 1, resultDocument([], []));
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    await generateButton(page).click();
    if (again) await answerExecute(page, 2, SCHEMA);
    await waitForSpawn(page, 1);
    const queries = await page.evaluate(() => window.__fakeShell.executes.map((run) => run.env['DB_QUERY']));
    expect(queries.filter((query) => query?.includes('pg_catalog.pg_class'))).toHaveLength(again ? 2 : 1);
  });

  test('"Refresh schema" reads the schema now, and the next generation uses it', async () => {
    const { page } = await openWorkspace();
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    await endRun(page, await waitForSpawn(page, 0));
    await refreshButton(page).click();
    await expect.poll(() => refreshButton(page).innerText()).toBe('Refreshing schema...');
    const refreshed = catalogLines([table('public', 'refunds', [['id', 'integer']])]).join('\n');
    await answerExecute(page, 1, refreshed);
    await expect.poll(() => refreshButton(page).innerText()).toBe('Refresh schema');
    await generateButton(page).click();
    await waitForSpawn(page, 1);
    expect(await page.evaluate(() => window.__fakeShell.executes.length)).toBe(2);
    const completion = await page.evaluate(
      () => window.__fakeShell.spawns.filter((run) => run.env['CMD_TO_RUN'] === 'oai')[1]!.env['REQUEST_BODY'],
    );
    expect(completion).toContain('refunds');
  });

  test('the line under the question says how many tables were sent, and a pinned table is sent with the next question', async () => {
    const { page, errors } = await openWorkspace({ lmStudioContextTokens: 1_024 });
    const columns: [string, string][] = ['id', 'name', 'amount', 'created_at', 'owner', 'note'].map((c) => [c, 'text']);
    const many = Array.from({ length: 60 }, (_, i) => table('sales', `ledger_${i}`, columns));
    const catalog = catalogLines([...many, table('sales', 'refunds', [['id', 'integer'], ['reason', 'text']])]).join('\n');
    await questionBox(page).fill('How many refunds?');
    await generateButton(page).click();
    await answerExecute(page, 0, catalog);
    const first = await waitForSpawn(page, 0);
    await endRun(page, first);
    const line = page.locator('form:has(#question) .schema-context-summary');
    await expect.poll(() => line.innerText()).toMatch(/^\d+ of 61 tables$/);
    const sent = Number((await line.innerText()).split(' ')[0]);
    expect(sent).toBeLessThan(61);
    const firstPrompt = await page.evaluate((id) => window.__fakeShell.spawns.find((run) => run.runId === id)!.env['REQUEST_BODY'], first);
    expect(firstPrompt).toContain('sales.refunds');
    expect(firstPrompt).not.toContain('sales.ledger_42');

    await line.click();
    expect(await line.getAttribute('aria-expanded')).toBe('true');
    const pin = page.getByRole('button', { name: 'Pin sales.ledger_42' });
    await pin.click();
    await expect.poll(async () => (await storedConfig(page))?.['pinnedTables']).toEqual({ db1: ['sales.ledger_42'] });
    await expect.poll(() => page.getByRole('button', { name: 'Unpin sales.ledger_42' }).getAttribute('aria-pressed')).toBe('true');

    await generateButton(page).click();
    const second = await waitForSpawn(page, 1);
    const secondPrompt = await page.evaluate((id) => window.__fakeShell.spawns.find((run) => run.runId === id)!.env['REQUEST_BODY'], second);
    expect(secondPrompt).toContain('sales.ledger_42');
    expect(secondPrompt).toContain('sales.refunds');
    await endRun(page, second);

    await page.getByRole('button', { name: 'Unpin sales.ledger_42' }).click();
    await expect.poll(async () => (await storedConfig(page))?.['pinnedTables']).toEqual({});
    expect(errors).toEqual([]);
  });

  test('an execution during a generation uses the text of its press', async () => {
    const { page } = await openWorkspace();
    await questionBox(page).fill('Count?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, [chunk('SELECT 1')]);
    await expect.poll(() => sqlText(page)).toBe('SELECT 1');
    await executeButton(page).click();
    await stream(page, runId, [chunk(' + 1')]);
    await endRun(page, runId);
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    expect((await executeEnv(page, 1))?.['DB_QUERY']).toBe('SELECT 1');
    await expect.poll(() => sqlText(page)).toBe('SELECT 1 + 1');
  });
});

describe('working with a result', () => {
  const columns = ['id', 'name', 'big', 'name'];
  const rows = [
    [3, 'b, "quoted"', 9007199254740993n, 'x'],
    [1, null, 2, 'line\nbreak'],
    [2, 'A', null, 'z'],
  ];
  const cellAt = (page: Page, row: number, column: number) =>
    page.locator(`.grid-row[aria-rowindex="${row + 2}"] .grid-cell[aria-colindex="${column + 1}"]`);
  const header = (page: Page, column: number) => page.locator(`.grid-header-cell[aria-colindex="${column + 1}"]`);
  const clipboard = (page: Page) => page.evaluate(() => window.__fakeShell.clipboard as string | null);
  const columnTexts = (page: Page, column: number) =>
    page.$$eval(`.grid-row .grid-cell[aria-colindex="${column + 1}"]`, (cells) =>
      cells
        .map((cell) => [Number(cell.parentElement?.getAttribute('aria-rowindex')), cell.textContent] as const)
        .sort((a, b) => a[0] - b[0])
        .map(([, text]) => text),
    );

  async function showResult(page: Page) {
    await sqlBox(page).fill('SELECT 1');
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument(columns, rows));
    await cellAt(page, 2, 3).waitFor();
  }

  test('NULL shows as a muted word; a click and Shift+click select a block that Ctrl+C copies as cells', async () => {
    const { page, errors } = await openWorkspace();
    await showResult(page);
    expect(await cellAt(page, 1, 1).innerText()).toBe('NULL');
    expect(await cellAt(page, 1, 1).getAttribute('class')).toContain('grid-cell--null');

    await cellAt(page, 0, 1).click();
    await cellAt(page, 1, 2).click({ modifiers: ['Shift'] });
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(page)).toBe('b, "quoted"\t9007199254740993\n\t2\n');

    // Shift+arrows grow it from the anchor; a plain arrow collapses it.
    await page.keyboard.press('Shift+ArrowDown');
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(page)).toBe('b, "quoted"\t9007199254740993\n\t2\nA\t\n');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(page)).toBe('z\n');
    expect(await page.locator('.grid-cell--selected').count()).toBe(1);
    expect(errors).toEqual([]);
  });

  test('Ctrl+A copies whole rows with the header; the context menu copies CSV, JSON, Markdown and one value', async () => {
    const { page, errors } = await openWorkspace();
    await showResult(page);
    await cellAt(page, 0, 0).click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(page)).toBe(
      'id\tname\tbig\tname\n3\tb, "quoted"\t9007199254740993\tx\n1\t\t2\tline break\n2\tA\t\tz\n',
    );

    const copyWith = async (item: string) => {
      await cellAt(page, 1, 3).click({ button: 'right' });
      await page.getByRole('menuitem', { name: item }).click();
    };
    await copyWith('Copy as CSV');
    await expect.poll(() => clipboard(page)).toBe(
      'id,name,big,name\r\n3,"b, ""quoted""",9007199254740993,x\r\n1,,2,"line\nbreak"\r\n2,A,,z\r\n',
    );
    await copyWith('Copy as JSON');
    await expect.poll(() => clipboard(page)).toContain('"big":9007199254740993');
    const json = JSON.parse((await clipboard(page)) ?? '') as unknown[];
    expect(json[1]).toEqual({ id: 1, name: null, big: 2, name_2: 'line\nbreak' });
    await copyWith('Copy as Markdown table');
    await expect.poll(() => clipboard(page)).toBe(
      '| id | name | big | name |\n| --- | --- | --- | --- |\n| 3 | b, "quoted" | 9007199254740993 | x |\n' +
        '| 1 |  | 2 | line<br>break |\n| 2 | A |  | z |\n',
    );
    // A right click outside the selection selects that cell; "Copy value" copies it as it is.
    await page.keyboard.press('ArrowUp');
    await cellAt(page, 1, 3).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy value' }).click();
    await expect.poll(() => clipboard(page)).toBe('line\nbreak');
    expect(await page.locator('.result-note').count()).toBe(0);

    // A copy that fails says so beside Export; the next one that works takes the note away.
    await page.evaluate(() => (window.__fakeShell.clipboardFails = true));
    await page.keyboard.press('Control+c');
    await expect.poll(() => page.locator('.result-note').innerText()).toBe('Copy failed: the clipboard is not available');
    expect(await clipboard(page)).toBe('line\nbreak');
    await page.evaluate(() => (window.__fakeShell.clipboardFails = false));
    await page.keyboard.press('Control+c');
    await expect.poll(() => page.locator('.result-note').count()).toBe(0);
    expect(errors).toEqual([expect.stringContaining('Copying to the clipboard failed Error: the clipboard is not available')]);
  });

  test('a header click sorts ascending, then descending, then back; NULLs stay last; a copy follows the order shown', async () => {
    const { page, errors } = await openWorkspace();
    await showResult(page);
    await header(page, 1).click();
    expect(await header(page, 1).getAttribute('aria-sort')).toBe('ascending');
    expect(await columnTexts(page, 1)).toEqual(['A', 'b, "quoted"', 'NULL']);
    await header(page, 1).click();
    expect(await columnTexts(page, 1)).toEqual(['b, "quoted"', 'A', 'NULL']);
    await header(page, 1).click();
    expect(await header(page, 1).getAttribute('aria-sort')).toBeNull();
    expect(await columnTexts(page, 0)).toEqual(['3', '1', '2']);

    // Numbers as numbers, the bigint exact.
    await header(page, 2).click();
    expect(await columnTexts(page, 2)).toEqual(['2', '9007199254740993', 'NULL']);
    await cellAt(page, 0, 0).click();
    await cellAt(page, 1, 0).click({ modifiers: ['Shift'] });
    await page.keyboard.press('Control+c');
    await expect.poll(() => clipboard(page)).toBe('1\n3\n');
    expect(errors).toEqual([]);
  });

  test('Ctrl+Shift+E opens the export menu; CSV and JSON hold the whole result; a failed write says why', async () => {
    const { page, errors } = await openWorkspace();
    await showResult(page);
    const exported = () => page.evaluate(() => window.__fakeShell.exported as Record<string, string>);

    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: 'Export as CSV…' }).click();
    await expect.poll(() => page.locator('.result-note').innerText()).toBe(
      'Exported to /home/user/Documents/result.csv',
    );
    expect((await exported())['/home/user/Documents/result.csv']).toBe(
      'id,name,big,name\r\n3,"b, ""quoted""",9007199254740993,x\r\n1,,2,"line\nbreak"\r\n2,A,,z\r\n',
    );

    await page.evaluate(() => (window.__fakeShell.exportPath = '/home/user/Documents/result.json'));
    await page.getByRole('button', { name: 'Export' }).click();
    await page.getByRole('menuitem', { name: 'Export as JSON…' }).click();
    await expect.poll(async () => (await exported())['/home/user/Documents/result.json'] ?? '').toContain(
      '"big":9007199254740993',
    );

    await page.evaluate(() => (window.__fakeShell.exportFails = true));
    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: 'Export as CSV…' }).click();
    await expect.poll(() => page.locator('.result-note').innerText()).toBe(
      'Export failed: cannot write: No space left on device',
    );
    expect(await page.evaluate(() => window.__fakeShell.exportsUnderWay.size)).toBe(0);
    expect(errors).toEqual([]);
  });
});
