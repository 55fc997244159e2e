// The check of the SQL before it runs, in the built page against a fake host:
// after a generation, on the Check action and its keys; what the line near
// Execute says; and that a check never holds Execute back.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { catalogLines, table } from '../core/testing/catalogRows';
import { resultLines } from '../core/testing/resultLines';

import { connection, eventually, takeConsoleErrors, useAppPages } from './support/appPages';
import { sqlText } from './support/browser';
import { chunk, stream, waitForSpawn } from './support/workerRuns';

const start = useAppPages();
const SETUP = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234' };

// Checks wait for the test's answer.
async function openWorkspace(stored: { queryInputValue?: string; repairRounds?: number } = {}) {
  const page = await start({ ...SETUP, ...stored });
  await page.locator('#sql').waitFor();
  await page.evaluate(() => (window.__fakeShell.holdChecks = true));
  return page;
}

const sqlBox = (page: Page) => page.locator('#sql');
const questionBox = (page: Page) => page.locator('#question');
const executeButton = (page: Page) => page.locator('form:has(#sql) button');
const generateButton = (page: Page) => page.locator('form:has(#question) button[type=submit]');
const checkButton = (page: Page) => page.locator('.workspace-check-button');
const checkLine = (page: Page) => page.locator('.check-line');
const errorPanel = (page: Page) => page.locator('.error-panel');
const fixButton = (page: Page) => page.locator('.fix-bar button', { hasText: 'Fix with AI' });
const refusal = (column: string) =>
  document([statement({
    checked: 'refused', rows: null,
    error: { message: `ERROR: column "${column}" does not exist`, code: '42703', detail: null, hint: null, position: { offset: 8, line: 1, column: 8 } },
  })]);

const SCHEMA = catalogLines([table('public', 'big', [['id', 'integer']])]).join('\n');

function statement(fields: Record<string, unknown>) {
  return {
    start: 0, end: 8, kind: 'SELECT', changes: false, checked: 'planned', dependsOn: null, rows: 1, cost: 1,
    modifies: [], seqScans: [], plan: {}, error: null, ...fields,
  };
}
const document = (statements: unknown[], rest: Record<string, unknown> = {}) =>
  JSON.stringify({ statements, error: null, connectFailed: false, ...rest });

const checks = (page: Page) => page.evaluate(() => window.__fakeShell.checks.map((run) => run.env['DB_QUERY']));

async function answerCheck(page: Page, index: number, answer: { stdout?: string; stderr?: string; code?: number }) {
  await page.waitForFunction((i) => window.__fakeShell.checks.length > i, index);
  await page.evaluate(([i, a]) => window.__fakeShell.answerCheck(i, a), [index, answer] as const);
}

// The model's whole answer to the index-th completion run.
async function answerCompletion(page: Page, index: number, sql: string) {
  const run = await waitForSpawn(page, index);
  await stream(page, run, [chunk(sql), 'data: [DONE]']);
  await page.evaluate((id) => window.__fakeShell.endRun(id, 0), run);
}

// Generates `sql` as the model's whole answer.
async function generate(page: Page, sql: string) {
  await questionBox(page).fill('How big is big?');
  await generateButton(page).click();
  await page.waitForFunction(() => window.__fakeShell.executes.length > 0);
  await page.evaluate((schema) => window.__fakeShell.answerExecute(0, { stdout: schema }), SCHEMA);
  await answerCompletion(page, 0, sql);
}

const requestBody = (page: Page, index: number) =>
  page.evaluate((i) => window.__fakeShell.spawns.filter((run) => run.env['CMD_TO_RUN'] === 'oai')[i]!.env['REQUEST_BODY'] ?? '', index);

describe('a check after a generation', () => {
  test('says "Checking…", then the estimate in words with its warnings, and Execute runs meanwhile', async () => {
    const page = await openWorkspace();
    await generate(page, 'SELECT * FROM big a, big b');
    await eventually(() => checks(page)).toEqual(['SELECT * FROM big a, big b']);
    expect(await checkLine(page).innerText()).toBe('Checking…');

    await executeButton(page).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
    expect(await page.evaluate(() => window.__fakeShell.executes[1]!.env['DB_QUERY'])).toBe('SELECT * FROM big a, big b');
    await page.evaluate((lines) => window.__fakeShell.answerExecute(1, { stdout: lines }), resultLines(['id'], [[1]]).join('\n'));

    await answerCheck(page, 0, {
      stdout: document([statement({ rows: 43e9, cost: 1e9, seqScans: [{ relation: 'public.big', rows: 4e8 }] })]),
    });
    await eventually(() => checkLine(page).innerText()).toBe(
      'Checked: about 43 billion rows — a long run\n' +
        'About 43 billion rows is above the row limit of 100,000: the result will be cut there.\n' +
        'It reads all of public.big (about 400 million rows).',
    );
    expect(await checkLine(page).getAttribute('role')).toBe('status');
  });

  test.each([
    {
      what: "the database's refusal with its words and place",
      answer: {
        stdout: document([statement({
          checked: 'refused', rows: null,
          error: { message: 'ERROR: column "emai" does not exist', code: '42703', detail: null, hint: null, position: { offset: 8, line: 1, column: 8 } },
        })]),
      },
      line: 'The database refused it: ERROR: column "emai" does not exist (line 1, column 8)',
      state: 'refused',
      logged: [],
      panel: 'Error checking query:\nERROR: column "emai" does not exist',
    },
    {
      what: 'a failed connection in a word',
      answer: { stdout: document([statement({ checked: 'unchecked', rows: null })], { connectFailed: true, error: { message: 'Connection refused', source: 'connection', position: null } }) },
      line: 'Not checked: the database could not be reached',
      state: 'notChecked',
      logged: [],
      panel: null,
    },
    {
      what: "a worker's fatal line",
      answer: { stderr: '2026/12/18 10:00:00 DB_URL environment variable is not set', code: 1 },
      line: 'Not checked: 2026/12/18 10:00:00 DB_URL environment variable is not set',
      state: 'notChecked',
      logged: ['The SQL could not be checked 2026/12/18 10:00:00 DB_URL environment variable is not set'],
      panel: null,
    },
  ])('shows $what, and Execute stays as it was', async ({ answer, line, state, logged, panel }) => {
    // Without repair rounds a refusal stands at once.
    const page = await openWorkspace({ repairRounds: 0 });
    await generate(page, 'SELECT emai FROM big');
    await answerCheck(page, 0, answer);
    await eventually(() => checkLine(page).innerText()).toBe(line);
    expect(await checkLine(page).getAttribute('data-state')).toBe(state);
    expect(takeConsoleErrors(page)).toEqual(logged);
    expect(await errorPanel(page).count()).toBe(panel === null ? 0 : 1);
    if (panel !== null) {
      expect(await errorPanel(page).innerText()).toBe(panel);
      expect(await fixButton(page).count()).toBe(1);
    }
    expect(await executeButton(page).innerText()).toBe('Execute');
    expect(await executeButton(page).isEnabled()).toBe(true);
  });
});

describe('a check asked for', () => {
  test('Check and Control+Shift+Return check the box as it is, never run it; an edit clears the line', async () => {
    const page = await openWorkspace({ queryInputValue: 'SELECT 1' });
    await checkButton(page).click();
    await answerCheck(page, 0, { stdout: document([statement({ rows: 1 })]) });
    await eventually(() => checkLine(page).innerText()).toBe('Checked: about 1 row');

    await sqlBox(page).press('End');
    await sqlBox(page).pressSequentially(' AS one');
    expect(await checkLine(page).innerText()).toBe('');

    await sqlBox(page).press('Control+Shift+Enter');
    await eventually(() => checks(page)).toEqual(['SELECT 1', 'SELECT 1 AS one']);
    expect(await checkLine(page).innerText()).toBe('Checking…');
    await answerCheck(page, 1, { stdout: document([statement({ rows: 1 })]) });
    await eventually(() => checkLine(page).innerText()).toBe('Checked: about 1 row');
    expect(await page.evaluate(() => window.__fakeShell.executes.length)).toBe(0);
  });

  test('another active database hides the check, which spoke of the one before', async () => {
    const page = await start({
      ...SETUP,
      databases: [connection('shop', { label: 'Shop', host: '127.0.0.1' }), connection('replica', { label: 'Replica', host: '127.0.0.2' })],
      queryInputValue: 'SELECT 1',
    });
    await page.locator('#sql').waitFor();
    await checkButton(page).click();
    await eventually(() => checkLine(page).innerText()).toBe('Checked: read by the parser only');
    await page.locator('button[aria-label="Database"]').click();
    await page.getByRole('option', { name: 'Replica' }).click();
    await eventually(() => checkLine(page).innerText()).toBe('');
  });

  test('a newer check ends the one under way, whose answer never shows', async () => {
    const page = await openWorkspace({ queryInputValue: 'SELECT 1' });
    await checkButton(page).click();
    await eventually(() => checks(page)).toEqual(['SELECT 1']);
    await checkButton(page).click();
    await eventually(() => checks(page)).toEqual(['SELECT 1', 'SELECT 1']);
    const first = await page.evaluate(() => window.__fakeShell.checks[0]!.runId);
    await eventually(() => page.evaluate(() => window.__fakeShell.killed)).toEqual([first]);
    await answerCheck(page, 1, { stdout: document([statement({ rows: 3 })]) });
    await eventually(() => checkLine(page).innerText()).toBe('Checked: about 3 rows');
  });
});

describe('repair rounds', () => {
  test("a refusal goes back to the model with the question, the SQL and the database's words; the answer is checked", async () => {
    const page = await openWorkspace();
    await generate(page, 'SELECT emai FROM big');
    await answerCheck(page, 0, { stdout: refusal('emai') });
    await eventually(() => checkLine(page).innerText()).toBe(
      'The database refused it: ERROR: column "emai" does not exist (line 1, column 8) — repairing (1 of 2)…',
    );
    const body = await requestBody(page, 1);
    expect(body).toContain('How big is big?');
    expect(body).toContain('SELECT emai FROM big');
    expect(body).toContain('ERROR: column \\"emai\\" does not exist');
    // Stop is there while the round streams.
    expect(await generateButton(page).count()).toBe(0);

    await answerCompletion(page, 1, 'SELECT id FROM big');
    await eventually(() => checks(page)).toEqual(['SELECT emai FROM big', 'SELECT id FROM big']);
    await answerCheck(page, 1, { stdout: document([statement({ rows: 1 })]) });
    await eventually(() => checkLine(page).innerText()).toBe('Checked: about 1 row');
    expect(await sqlText(page)).toBe('SELECT id FROM big');
    expect(await errorPanel(page).count()).toBe(0);
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');
  });

  test('Stop during a round ends the repairs and keeps what the model wrote so far', async () => {
    const page = await openWorkspace();
    await generate(page, 'SELECT emai FROM big');
    await answerCheck(page, 0, { stdout: refusal('emai') });
    const run = await waitForSpawn(page, 1);
    await stream(page, run, [chunk('SELECT id')]);
    await eventually(() => sqlText(page)).toBe('SELECT id');
    await page.locator('form:has(#question) .query-form-button').click();
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');
    expect(await sqlText(page)).toBe('SELECT id');
    expect(await checkLine(page).innerText()).toBe('');
    expect(await errorPanel(page).innerText()).toContain('The generation was stopped.');
    expect(await checks(page)).toEqual(['SELECT emai FROM big']);
  });

  test("after the last round the SQL stays, and the database's error shows with Fix with AI", async () => {
    const page = await openWorkspace({ repairRounds: 1 });
    await generate(page, 'SELECT emai FROM big');
    await answerCheck(page, 0, { stdout: refusal('emai') });
    await answerCompletion(page, 1, 'SELECT mail FROM big');
    await answerCheck(page, 1, { stdout: refusal('mail') });
    await eventually(() => errorPanel(page).innerText()).toBe('Error checking query:\nERROR: column "mail" does not exist');
    expect(await checkLine(page).innerText()).toBe('The database refused it: ERROR: column "mail" does not exist (line 1, column 8)');
    expect(await sqlText(page)).toBe('SELECT mail FROM big');
    expect(await fixButton(page).count()).toBe(1);
    expect(await page.evaluate(() => window.__fakeShell.spawns.filter((run) => run.env['CMD_TO_RUN'] === 'oai').length)).toBe(2);
  });
});

describe('changes asked for before they run', () => {
  const SQL = 'DELETE FROM orders WHERE id < 1300;\nDROP TABLE staging';
  const changesChecked = document([
    statement({ start: 0, end: 34, kind: 'DELETE', changes: true, rows: 0, modifies: [{ operation: 'Delete', relation: 'public.orders', rows: 1204 }] }),
    statement({ start: 36, end: 54, kind: 'DROP TABLE', changes: true, checked: 'parsed', rows: null, cost: null }),
  ]);
  const dialog = (page: Page) => page.getByRole('alertdialog');
  const executes = (page: Page) => page.evaluate(() => window.__fakeShell.executes.map((run) => run.env['DB_QUERY']));

  async function openWith(fields: Record<string, unknown>, sql = SQL) {
    const page = await start({
      ...SETUP,
      databases: [connection('shop', { label: 'Shop', host: '127.0.0.1', ...fields })],
      queryInputValue: sql,
    });
    await sqlBox(page).waitFor();
    await page.evaluate(() => (window.__fakeShell.holdChecks = true));
    return page;
  }

  test.each([
    { answer: 'Escape', act: (page: Page) => page.keyboard.press('Escape'), runs: false },
    { answer: 'Return on the focused Cancel', act: (page: Page) => page.keyboard.press('Enter'), runs: false },
    { answer: 'Run', act: (page: Page) => dialog(page).getByRole('button', { name: 'Run' }).click(), runs: true },
  ])('typed SQL is checked first and the change named; $answer', async ({ act, runs }) => {
    const page = await openWith({ allowChanges: true });
    await executeButton(page).click();
    await eventually(() => checks(page)).toEqual([SQL]);
    expect(await executes(page)).toEqual([]);
    await answerCheck(page, 0, { stdout: changesChecked });

    await dialog(page).waitFor();
    expect(await dialog(page).getAttribute('aria-labelledby')).not.toBeNull();
    expect(await dialog(page).innerText()).toBe(
      'Run these changes on Shop?\nDELETE on public.orders, about 1,200 rows\nDROP TABLE staging\nCancel\nRun',
    );
    expect(await page.evaluate(() => window.document.activeElement?.textContent)).toBe('Cancel');
    expect(await checkLine(page).innerText()).toBe('Checked: DELETE on public.orders, about 1,200 rows');

    await act(page);
    await eventually(() => dialog(page).count()).toBe(0);
    if (runs) {
      await eventually(() => executes(page)).toEqual([SQL]);
      await page.evaluate((lines) => window.__fakeShell.answerExecute(0, { stdout: lines }), resultLines(null, [], { command: 'DELETE 1204' }).join('\n'));
    } else {
      await eventually(() => executeButton(page).innerText()).toBe('Execute');
      expect(await executes(page)).toEqual([]);
      expect(await errorPanel(page).count()).toBe(0);
    }
    expect(await checks(page)).toEqual([SQL]);
  });

  test('SQL checked already is asked about at once, without a second check', async () => {
    const page = await openWith({ allowChanges: true });
    await checkButton(page).click();
    await answerCheck(page, 0, { stdout: changesChecked });
    await eventually(() => checkLine(page).innerText()).toBe('Checked: DELETE on public.orders, about 1,200 rows');
    await executeButton(page).click();
    await dialog(page).waitFor();
    expect(await checks(page)).toEqual([SQL]);
    await page.keyboard.press('Escape');
    await eventually(() => dialog(page).count()).toBe(0);
    expect(await executes(page)).toEqual([]);
  });

  test('a check that could not be made is said in the question, never run past silently', async () => {
    const page = await openWith({ allowChanges: true });
    await executeButton(page).click();
    await answerCheck(page, 0, { stderr: 'could not start the worker', code: 1 });
    await dialog(page).waitFor();
    expect(await dialog(page).innerText()).toBe(
      // A paragraph stands apart by an empty line.
      'Run SQL that was not checked on Shop?\n\n' +
        'The SQL could not be checked: could not start the worker. Whether it changes data or schema is not known.\n\nCancel\nRun',
    );
    expect(takeConsoleErrors(page)).toEqual(['The SQL could not be checked could not start the worker']);
    await dialog(page).getByRole('button', { name: 'Run' }).click();
    await eventually(() => executes(page)).toEqual([SQL]);
    await page.evaluate((lines) => window.__fakeShell.answerExecute(0, { stdout: lines }), resultLines(null, [], { command: 'DROP TABLE' }).join('\n'));
  });

  test.each([
    { what: 'a read-only connection, which refuses changes itself, runs at once unchecked', fields: {}, sql: SQL, checked: [] },
    { what: 'the question turned off for the connection runs at once unchecked', fields: { allowChanges: true, confirmChanges: false }, sql: SQL, checked: [] },
    { what: 'SQL that only reads is checked and runs without a question', fields: { allowChanges: true }, sql: 'SELECT * FROM orders', checked: ['SELECT * FROM orders'] },
  ])('$what', async ({ fields, sql, checked }) => {
    const page = await openWith(fields, sql);
    await executeButton(page).click();
    if (checked.length > 0) {
      await answerCheck(page, 0, { stdout: document([statement({ rows: 5000 })]) });
    }
    await eventually(() => executes(page)).toEqual([sql]);
    expect(await checks(page)).toEqual(checked);
    expect(await dialog(page).count()).toBe(0);
    await page.evaluate((lines) => window.__fakeShell.answerExecute(0, { stdout: lines }), resultLines(['id'], [[1]]).join('\n'));
  });
});
