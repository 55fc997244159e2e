// The History panel and "Fix with AI" in the built page against a fake host:
// what is kept of each execution, how it is found and brought back, what a
// damaged history file shows at the next start, and a failed query's
// correction streaming into the SQL box.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { buildFixPrompt } from '../core/generation/generation';
import { serializeHistory, type HistoryEntry } from '../core/history/history';
import { catalogLines, table } from '../core/testing/catalogRows';
import { resultLines } from '../core/testing/resultLines';

import { connection, eventually, takeConsoleErrors, useAppPages } from './support/appPages';
import { sqlText } from './support/browser';
import { chunk, stream, waitForSpawn } from './support/workerRuns';

const start = useAppPages();
const SETUP = {
  databases: [connection('shop', { host: '127.0.0.1', label: 'Shop', password: 'hunter2' })],
  activeDatabaseId: 'shop',
  lmStudioUrl: 'http://127.0.0.1:1234',
};
const CONFIG_DIR = '/home/user/.config/dev.corvane.app';
const HISTORY_PATH = `${CONFIG_DIR}/history.jsonl`;

// The workspace, with a history file from earlier runs when one is given.
async function openWorkspace(historyText?: string) {
  const page = await start(SETUP, historyText === undefined ? {} : { files: { [HISTORY_PATH]: historyText } });
  await page.locator('#sql').waitFor();
  return page;
}

const sqlBox = (page: Page) => page.locator('#sql');
const questionBox = (page: Page) => page.locator('#question');
const executeButton = (page: Page) => page.locator('form:has(#sql) button[type=submit]');
const generateButton = (page: Page) => page.locator('form:has(#question) button[type=submit]');
const historySheet = (page: Page) => page.locator('[role="dialog"].history-sheet');
const historyRows = (page: Page) => historySheet(page).locator('.history-entry');
const searchBox = (page: Page) => historySheet(page).getByLabel('Search the history');
const fixButton = (page: Page) => page.getByRole('button', { name: 'Fix with AI' });
const panel = (page: Page) => page.locator('.error-panel');

const SCHEMA = catalogLines([table('public', 'users', [['id', 'integer'], ['name', 'text']])]).join('\n');

async function answerExecute(page: Page, index: number, answer: { stdout?: string; stderr?: string; code?: number | null }) {
  await page.waitForFunction((i) => window.__fakeShell.executes.length > i, index);
  await page.evaluate(([i, a]) => window.__fakeShell.answerExecute(i, a), [index, answer] as const);
}

async function endRun(page: Page, runId: number) {
  await page.evaluate((id) => window.__fakeShell.endRun(id, 0), runId);
}

// Types the SQL, executes it and answers the run.
async function execute(page: Page, index: number, sql: string, answer: string[]) {
  await sqlBox(page).fill(sql);
  await executeButton(page).click();
  await answerExecute(page, index, { stdout: answer.join('\n') });
  await eventually(() => executeButton(page).innerText()).toBe('Execute');
}

const historyFile = (page: Page) =>
  page.evaluate((path) => window.__fakeShell.files.get(path) ?? null, HISTORY_PATH);

const rowTexts = (page: Page) =>
  historyRows(page).evaluateAll((rows) =>
    rows.map((row) => ({
      sql: row.querySelector('.history-entry__sql')?.textContent ?? '',
      question: row.querySelector('.history-entry__question')?.textContent ?? null,
      meta: row.querySelector('.history-entry__meta')?.textContent ?? '',
    })),
  );

function entry(sql: string, fields: Partial<HistoryEntry> = {}): HistoryEntry {
  return { at: '2026-12-15T09:30:00.000Z', connectionId: 'shop', connection: 'Shop', question: null, sql, rowCount: 3, error: null, elapsedMs: 40, ...fields };
}

describe('the history', () => {
  test('keeps each execution with its outcome, lists the newest first, searches, and brings one back', async () => {
    const page = await openWorkspace();
    await execute(page, 0, 'SELECT id FROM users', resultLines(['id'], [[1], [2]]));
    await execute(page, 1, 'SELECT nme FROM users', resultLines(null, [], { error: 'ERROR:  column "nme" does not exist' }));
    takeConsoleErrors(page);

    // Both are in the file, without the connection's password or address.
    await eventually(async () => (await historyFile(page))?.split('\n').length).toBe(3);
    const file = (await historyFile(page))!;
    expect(file).not.toContain('hunter2');
    expect(file).not.toContain('127.0.0.1');
    // Each execution appends its line: the newest is last.
    const [succeeded, failed] = file.trim().split('\n').map((line) => JSON.parse(line) as HistoryEntry);
    expect(failed).toMatchObject({ connectionId: 'shop', connection: 'Shop', question: null, sql: 'SELECT nme FROM users', rowCount: null, error: 'ERROR:  column "nme" does not exist' });
    expect(succeeded).toMatchObject({ sql: 'SELECT id FROM users', rowCount: 2, error: null });
    expect(typeof succeeded?.elapsedMs).toBe('number');

    // The button says its shortcut; the shortcut opens the panel with the search box focused.
    expect(await page.getByRole('button', { name: 'History' }).getAttribute('title')).toBe('History (Ctrl+H)');
    await sqlBox(page).focus();
    await page.keyboard.press('Control+h');
    await historySheet(page).waitFor();
    await eventually(() => searchBox(page).evaluate((box) => box === document.activeElement)).toBe(true);
    const rows = await rowTexts(page);
    expect(rows.map((row) => row.sql)).toEqual(['SELECT nme FROM users', 'SELECT id FROM users']);
    expect(rows[0]?.meta).toContain('Error: ERROR:  column "nme" does not exist');
    expect(rows[1]?.meta).toMatch(/Shop.*2 rows · \d+ ms/);

    await searchBox(page).fill('ID users');
    await eventually(async () => (await rowTexts(page)).map((row) => row.sql)).toEqual(['SELECT id FROM users']);
    await searchBox(page).fill('no such thing');
    await eventually(() => historySheet(page).innerText()).toContain('No query matches the search.');
    await searchBox(page).fill('');
    await eventually(() => historyRows(page).count()).toBe(2);

    // Tab from the search box reaches the newest entry; Enter chooses it.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.querySelector('.history-entry__sql')?.textContent)).toBe('SELECT id FROM users');
    await page.keyboard.press('Enter');
    await eventually(() => historySheet(page).count()).toBe(0);
    expect(await sqlText(page)).toBe('SELECT id FROM users');
    await eventually(() => sqlBox(page).evaluate((box) => box === document.activeElement)).toBe(true);

    // Each opening starts with an empty search.
    await page.keyboard.press('Control+h');
    await historySheet(page).waitFor();
    expect(await searchBox(page).inputValue()).toBe('');
    expect(await historyRows(page).count()).toBe(2);
  });

  test('a generated query is kept with its question, also when edited; SQL of the user\'s own has none', async () => {
    const page = await openWorkspace();
    await questionBox(page).fill('How many users?');
    await generateButton(page).click();
    await answerExecute(page, 0, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, [chunk('SELECT count(*) FROM users')]);
    await endRun(page, runId);
    await eventually(() => generateButton(page).innerText()).toBe('Generate SQL');
    // An edit keeps the question: the SQL still answers it.
    await sqlBox(page).fill('SELECT count(*) AS n FROM users');
    await executeButton(page).click();
    await answerExecute(page, 1, { stdout: resultLines(['n'], [[2]]).join('\n') });
    // An emptied box starts SQL of the user's own.
    await sqlBox(page).fill('');
    await execute(page, 2, 'SELECT 1', resultLines(['?column?'], [[1]]));

    await questionBox(page).fill('Something else');
    await page.getByRole('button', { name: 'History' }).click();
    await historySheet(page).waitFor();
    expect(await rowTexts(page)).toEqual([
      expect.objectContaining({ sql: 'SELECT 1', question: null }),
      expect.objectContaining({ sql: 'SELECT count(*) AS n FROM users', question: 'How many users?' }),
    ]);

    // Choosing the generated one brings its question back too.
    await historyRows(page).nth(1).click();
    await eventually(() => historySheet(page).count()).toBe(0);
    expect(await sqlText(page)).toBe('SELECT count(*) AS n FROM users');
    expect(await questionBox(page).inputValue()).toBe('How many users?');
  });
});

describe('the history at the next start', () => {
  test('shows what the last run kept, and says where SQL was kept only in part', async () => {
    const cut = entry('SELECT 3', { sqlCut: true, sqlLength: 20000 });
    const page = await openWorkspace(serializeHistory([cut, entry('SELECT 2', { question: 'Two?' }), entry('SELECT 1')]));
    await page.keyboard.press('Control+h');
    await historySheet(page).waitFor();
    await eventually(async () => (await rowTexts(page)).map((row) => [row.question, row.sql])).toEqual([
      [null, 'SELECT 3'],
      ['Two?', 'SELECT 2'],
      [null, 'SELECT 1'],
    ]);
    expect(await historyRows(page).locator('.history-entry__cut').allInnerTexts()).toEqual([
      'Only the first 8 of 20,000 characters of this SQL were kept',
    ]);
    expect(await historySheet(page).locator('[role="status"]').count()).toBe(0);
  });

  test('a folder in the place of the file: the panel says so, and executions go on', async () => {
    const page = await start(SETUP, { directories: [HISTORY_PATH] });
    await page.locator('#sql').waitFor();
    takeConsoleErrors(page);
    await execute(page, 0, 'SELECT 1', resultLines(['x'], [[1]]));
    await page.keyboard.press('Control+h');
    await historySheet(page).waitFor();
    expect(await historySheet(page).locator('[role="status"]').innerText()).toBe(
      `${HISTORY_PATH} cannot be read (${HISTORY_PATH} is a folder, not a file); it is left untouched; this run's queries are kept until the application quits and are not saved.`,
    );
    expect((await rowTexts(page)).map((row) => row.sql)).toEqual(['SELECT 1']);
    takeConsoleErrors(page);
  });

  test('a damaged file: the readable entries show, the panel says what happened, and the file is kept aside', async () => {
    const damaged = `${serializeHistory([entry('SELECT kept')])}{"at": "2026-12-15T09:31:00.000Z", "sql": "SELECT half`;
    const page = await openWorkspace(damaged);
    await page.keyboard.press('Control+h');
    await historySheet(page).waitFor();
    await eventually(async () => (await rowTexts(page)).map((row) => row.sql)).toEqual(['SELECT kept']);
    const notice = await historySheet(page).locator('[role="status"]').innerText();
    expect(notice).toMatch(
      new RegExp(`^1 line of ${HISTORY_PATH} could not be read; the file as it was is kept as ${CONFIG_DIR}/history\\.unreadable-[0-9T-]+\\.jsonl, and the 1 readable entry is shown\\.$`),
    );
    const kept = await page.evaluate(() => [...window.__fakeShell.files.entries()].filter(([name]) => name.includes('history.unreadable-')));
    expect(kept.map(([, text]) => text)).toEqual([damaged]);
    takeConsoleErrors(page);

    // The next execution writes a whole file again.
    await page.keyboard.press('Escape');
    await eventually(() => historySheet(page).count()).toBe(0);
    await execute(page, 0, 'SELECT new', resultLines(['x'], [[1]]));
    await eventually(async () => (await historyFile(page))?.split('\n').filter((line) => line !== '').length).toBe(2);
  });
});

describe('Fix with AI', () => {
  const REFUSAL = 'ERROR:  column "nme" does not exist\nLINE 1: SELECT nme FROM users\n               ^';

  async function failedQuery(page: Page) {
    await questionBox(page).fill('Who are the users?');
    await execute(page, 0, 'SELECT nme FROM users', resultLines(null, [], { error: REFUSAL }));
    await eventually(() => panel(page).count()).toBe(1);
    takeConsoleErrors(page);
  }

  test('streams the corrected SQL into the SQL box with Stop on the way; Execute runs it', async () => {
    const page = await openWorkspace();
    await failedQuery(page);
    expect(await fixButton(page).getAttribute('title')).toBe('Fix with AI (Ctrl+Shift+F)');
    await fixButton(page).click();
    // The schema is read as for a generation.
    await answerExecute(page, 1, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    const body = await page.evaluate((id) => {
      const run = window.__fakeShell.spawns.find((candidate) => candidate.runId === id)!;
      return JSON.parse(run.env['REQUEST_BODY'] ?? '{}') as { messages: { role: string; content: string }[] };
    }, runId);
    expect(body.messages).toEqual([
      {
        role: 'user',
        content: buildFixPrompt('- users: id (integer), name (text)', { question: 'Who are the users?', sql: 'SELECT nme FROM users', error: REFUSAL }),
      },
    ]);

    await stream(page, runId, [chunk('SELECT name')]);
    await eventually(() => sqlText(page)).toBe('SELECT name');
    // The error stays in view while the correction streams, and Stop is offered.
    expect(await panel(page).innerText()).toContain('column "nme" does not exist');
    await page.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    await stream(page, runId, [chunk(' FROM users')]);
    await endRun(page, runId);
    await eventually(() => page.locator('.fix-bar').innerText()).toContain('The corrected SQL is in the SQL box: press Execute to run it.');
    expect(await sqlText(page)).toBe('SELECT name FROM users');
    await eventually(() => sqlBox(page).evaluate((box) => box === document.activeElement)).toBe(true);
    // Nothing ran by itself.
    expect(await page.evaluate(() => window.__fakeShell.executes.length)).toBe(2);

    await executeButton(page).click();
    await answerExecute(page, 2, { stdout: resultLines(['name'], [['Ada']]).join('\n') });
    await eventually(() => panel(page).count()).toBe(0);
    await page.locator('.workspace .results-grid').waitFor();
    expect(await page.evaluate(() => window.__fakeShell.executes[2]?.env['DB_QUERY'])).toBe('SELECT name FROM users');
    // The corrected query is kept with the question it was fixed for.
    await eventually(async () => JSON.parse((await historyFile(page))!.trim().split('\n').at(-1)!) as HistoryEntry).toMatchObject({
      sql: 'SELECT name FROM users',
      question: 'Who are the users?',
      rowCount: 1,
    });
  });

  test('Ctrl+Shift+F asks for the fix; Stop ends it and keeps what came', async () => {
    const page = await openWorkspace();
    await failedQuery(page);
    await page.keyboard.press('Control+Shift+F');
    await answerExecute(page, 1, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, [chunk('SELECT na')]);
    await eventually(() => sqlText(page)).toBe('SELECT na');
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await eventually(() => page.evaluate(() => window.__fakeShell.killed)).toEqual([runId]);
    await fixButton(page).waitFor();
    expect(await sqlText(page)).toBe('SELECT na');
    expect(await page.locator('.fix-bar').innerText()).not.toContain('press Execute');
  });

  test('a fix that fails says so in the error panel', async () => {
    const page = await openWorkspace();
    await failedQuery(page);
    await fixButton(page).click();
    await answerExecute(page, 1, { stdout: SCHEMA });
    const runId = await waitForSpawn(page, 0);
    await stream(page, runId, ['data: {"error": {"message": "model not loaded"}}']);
    await endRun(page, runId);
    await eventually(() => panel(page).innerText()).toBe('Error fixing query:\nmodel not loaded');
    expect(await fixButton(page).count()).toBe(0);
    expect(takeConsoleErrors(page)).toEqual(['Error fixing query: model not loaded']);
  });

  test.each([
    { what: 'a worker that ended without an answer', answer: { stderr: 'could not connect to server', code: 1 } },
    {
      what: 'a read-only refusal',
      answer: { stdout: resultLines(null, [], { error: 'ERROR:  cannot execute INSERT in a read-only transaction' }).join('\n') },
    },
    {
      what: 'a connection that failed',
      answer: {
        stdout: resultLines(null, [], {
          error: 'connection to server at "db" (10.0.0.5), port 5432 failed: FATAL:  password authentication failed for user "ada"',
          connectFailed: true,
        }).join('\n'),
      },
    },
  ])('is not offered for $what', async ({ answer }) => {
    const page = await openWorkspace();
    await sqlBox(page).fill('INSERT INTO users VALUES (1)');
    await executeButton(page).click();
    await answerExecute(page, 0, answer);
    await eventually(() => panel(page).count()).toBe(1);
    expect(await fixButton(page).count()).toBe(0);
    takeConsoleErrors(page);
  });

  test('Tab goes from the question box to the SQL box, the error and Fix with AI; History is left to Ctrl+H', async () => {
    const page = await openWorkspace();
    await failedQuery(page);
    await questionBox(page).focus();
    const order: string[] = [];
    while (order.length < 8 && order.at(-1) !== 'button:Fix with AI') {
      await page.keyboard.press('Tab');
      order.push(
        await page.evaluate(() => {
          const active = document.activeElement as HTMLElement | null;
          if (!active) return '';
          if (active.id) return `#${active.id}`;
          if (active.tagName === 'BUTTON') return `button:${active.textContent ?? ''}`;
          return `.${active.className.split(' ')[0] ?? ''}`;
        }),
      );
    }
    expect(order).toEqual(['#sql', '.error-panel', 'button:Fix with AI']);
  });
});
