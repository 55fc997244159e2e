// The main workspace in the built page, against a fake host whose worker runs
// the tests answer by hand: streaming, overlapping runs, failures, focus.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, test } from 'vitest';

import { CONFIG_PATH, launchChromium, openApp, type OpenedPage } from './support/browser';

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
}

function configText({ queryInputValue = '', questionInputValue = '', lmStudioUrl = 'http://127.0.0.1:1234' }: Stored) {
  return JSON.stringify({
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
async function openWorkspace(stored: Stored = {}, secrets: Record<string, string> = {}): Promise<OpenedPage> {
  const opened = await openApp(browser, inject('appUrl'), { files: { [CONFIG_PATH]: configText(stored) }, secrets });
  await opened.page.locator('#sql').waitFor();
  return opened;
}

const sqlBox = (page: Page) => page.locator('#sql');
const questionBox = (page: Page) => page.locator('#question');
const executeButton = (page: Page) => page.locator('form:has(#sql) button');
const generateButton = (page: Page) => page.locator('form:has(#question) button');
const panel = (page: Page) => page.locator('.error-panel');
const grid = (page: Page) => page.locator('.workspace > :nth-child(2)');

function resultDocument(columns: string[], rows: unknown[][]): string {
  const records = rows.map((row) => Object.fromEntries(columns.map((name, i) => [name, row[i]])));
  return JSON.stringify({ columns, rows: records, error: null });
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
const SCHEMA = resultDocument(
  ['table_schema', 'table_name', 'column_name', 'data_type'],
  [['public', 'orders', 'id', 'integer']],
);

function chunk(text: string): string {
  return `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}`;
}

async function waitForSpawn(page: Page, index: number): Promise<number> {
  await page.waitForFunction((i) => window.__fakeShell.spawns.length > i, index);
  return page.evaluate((i) => window.__fakeShell.spawns[i]!.runId, index);
}

async function stream(page: Page, runId: number, lines: string[]) {
  await page.evaluate(([id, l]) => window.__fakeShell.emitLines(id, l), [runId, lines] as const);
}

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
    // The caret waits after the text that came back.
    const caret = await page.evaluate(() => (document.activeElement as HTMLTextAreaElement).selectionStart);
    expect(caret).toBe(focused === 'sql' ? stored.length : 'How many orders?'.length);
    expect(await sqlBox(page).inputValue()).toBe(stored);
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
      const box = style('#sql');
      const label = style('label[for="sql"]');
      const empty = style('.empty-state');
      const question = document.querySelector('#question')!.getBoundingClientRect();
      const sql = document.querySelector('#sql')!.getBoundingClientRect();
      return {
        padding: forms.padding,
        gap: forms.columnGap,
        shadow: forms.boxShadow,
        sameWidth: Math.abs(question.width - sql.width) < 1,
        boxHeight: box.height,
        boxFont: [box.fontSize, box.fontFamily.includes('mono')],
        boxResize: box.resize,
        boxBackground: box.backgroundColor,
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
    await expect.poll(() => executeButton(page).innerText()).toBe('Executing...');
    await sqlBox(page).fill('SELECT changed');
    const env = await executeEnv(page, 0);
    expect(env).toMatchObject({ CMD_TO_RUN: 'execQuery', DB_QUERY: 'SELECT id, big FROM t' });
    await answerExecute(page, 0, '{"columns":["id","big"],"rows":[{"id":1,"big":9007199254740993}],"error":null}');
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    await expect.poll(() => grid(page).innerText()).toContain('9007199254740993');
    expect((await storedConfig(page))?.['queryInputValue']).toBe('SELECT id, big FROM t');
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
    await answerExecute(page, 1, JSON.stringify({ columns: [], rows: [], error: 'relation "nowhere"\ndoes not exist' }));
    await expect.poll(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe('Error executing query:\nrelation "nowhere" does not exist');
    expect(await page.locator('.empty-state').count()).toBe(0);
    expect(await page.evaluate(() => document.body.innerText)).not.toContain('first');

    // Any press empties the panel; an empty Execute runs nothing.
    await sqlBox(page).fill('');
    await executeButton(page).click();
    await expect.poll(() => panel(page).count()).toBe(0);
    expect(await grid(page).innerText()).toContain('first');
  });

  test('a worker that dies shows the parser message in the panel, selectable and wrapped', async () => {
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
    expect((await panel(page).innerText()).startsWith('Error executing query:\n')).toBe(true);
  });

  test('overlapping runs: the busy text ends with the first, the run that ends last is shown', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'SELECT 1 AS a' });
    await executeButton(page).click();
    await sqlBox(page).fill('SELECT 2 AS b');
    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    await answerExecute(page, 1, resultDocument(['b'], [[2]]));
    await expect.poll(() => executeButton(page).innerText()).toBe('Execute');
    await expect.poll(() => grid(page).innerText()).toContain('b');
    await answerExecute(page, 0, resultDocument(['a'], [[1]]));
    await expect.poll(() => grid(page).innerText()).toMatch(/^a\b/);
  });

  test('a statement without a result set shows an empty white area, not the hint', async () => {
    const { page } = await openWorkspace({ queryInputValue: 'CREATE TABLE t ()' });
    await executeButton(page).click();
    await answerExecute(page, 0, resultDocument([], []));
    await expect.poll(() => page.locator('.empty-state').count()).toBe(0);
    expect(await panel(page).count()).toBe(0);
    expect(await grid(page).innerText()).toBe('');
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
    expect(await target.inputValue()).toBe('one\ntwo\nthree');
    expect(await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd.startsWith('shell.') && (c.args['env'] as Record<string, string> | undefined)?.['CMD_TO_RUN'] !== 'listModels').length)).toBe(0);
    await page.keyboard.press('Control+Enter');
    if (runs === 'execute') {
      await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
      expect((await executeEnv(page, 0))?.['DB_QUERY']).toBe('one\ntwo\nthree');
    } else {
      // The generation starts by reading the schema.
      await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
      expect((await executeEnv(page, 0))?.['DB_QUERY']).toContain('information_schema.columns');
    }
    expect(await target.inputValue()).toBe('one\ntwo\nthree');
  });
});

describe('generating', () => {
  test('the answer streams into the SQL box, overwriting edits, and is cleaned at the end; the question is stored', async () => {
    const { page, errors } = await openWorkspace({ queryInputValue: 'old text' });
    await questionBox(page).fill('How many orders?');
    await generateButton(page).click();
    await expect.poll(() => generateButton(page).innerText()).toBe('Stop');
    await expect.poll(() => sqlBox(page).inputValue()).toBe('');
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    const env = await page.evaluate(() => window.__fakeShell.spawns[0]!.env);
    expect(env).toMatchObject({ CMD_TO_RUN: 'oai', API_BASE_URL: 'http://127.0.0.1:1234/v1', API_KEY: 'lm-studio' });
    expect(JSON.parse(env['REQUEST_BODY'] ?? '{}')).toMatchObject({ model: 'loaded-model' });
    expect(env['REQUEST_BODY']).toContain('orders');

    await stream(page, runId, [chunk('```sql\nSELECT count(*)')]);
    await expect.poll(() => sqlBox(page).inputValue()).toBe('```sql\nSELECT count(*)');
    await sqlBox(page).fill('my own edit');
    await stream(page, runId, [chunk(' FROM orders\n```')]);
    await expect.poll(() => sqlBox(page).inputValue()).toBe('```sql\nSELECT count(*) FROM orders\n```');
    await stream(page, runId, ['data: [DONE]']);
    await endRun(page, runId);
    await expect.poll(() => sqlBox(page).inputValue()).toBe('SELECT count(*) FROM orders\n');
    await expect.poll(() => generateButton(page).innerText()).toBe('Generate SQL');
    await expect.poll(async () => (await storedConfig(page))?.['questionInputValue']).toBe('How many orders?');
    // The SQL text is stored only at Execute.
    expect((await storedConfig(page))?.['queryInputValue']).toBe('old text');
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
    expect(await sqlBox(page).inputValue()).toBe('SELECT name FROM');
    expect((await storedConfig(page))?.['questionInputValue'] ?? 'before').toBe('before');
  });

  test('without a provider for the selected model: the box is emptied, the panel says so, the question is not stored', async () => {
    // Setup is complete through an OpenAI key, but the selected model is LM Studio's.
    const { page } = await openWorkspace(
      { lmStudioUrl: null, queryInputValue: 'SELECT 1', questionInputValue: 'before' },
      { 'openai-api-key': 'sk-test' },
    );
    await questionBox(page).fill('Anything?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    await expect.poll(() => panel(page).count()).toBe(1);
    expect(await panel(page).innerText()).toBe('Error generating query:\nAI model provider is not configured correctly');
    expect(await sqlBox(page).inputValue()).toBe('');
    expect((await storedConfig(page))?.['questionInputValue'] ?? 'before').toBe('before');
  });

  test('an execution during a generation uses the text of its press', async () => {
    const { page } = await openWorkspace();
    await questionBox(page).fill('Count?');
    await generateButton(page).click();
    await answerExecute(page, 0, SCHEMA);
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, [chunk('SELECT 1')]);
    await expect.poll(() => sqlBox(page).inputValue()).toBe('SELECT 1');
    await executeButton(page).click();
    await stream(page, runId, [chunk(' + 1')]);
    await endRun(page, runId);
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    expect((await executeEnv(page, 1))?.['DB_QUERY']).toBe('SELECT 1');
    await expect.poll(() => sqlBox(page).inputValue()).toBe('SELECT 1 + 1');
  });
});
