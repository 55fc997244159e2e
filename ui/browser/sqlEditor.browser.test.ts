// The SQL editor in the built page against a fake host: the box before the
// editor's code has loaded, its keys, what Ctrl+Return runs, completion from
// the catalogue the page reads, formatting, and the underline where the
// database refused the SQL.
import type { Page, Route } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { catalogLines, table } from '../core/testing/catalogRows';
import { resultLines } from '../core/testing/resultLines';
import { connection, eventually, takeConsoleErrors, useAppPages } from './support/appPages';
import { sqlText } from './support/browser';
import { chunk, waitForSpawn } from './support/workerRuns';

const start = useAppPages();
const SETUP = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234' };

async function openWorkspace(queryInputValue = '') {
  const page = await start({ ...SETUP, queryInputValue });
  await page.locator('#sql').waitFor();
  return page;
}

const sqlBox = (page: Page) => page.locator('#sql');
const note = (page: Page) => page.locator('.sql-note');
const executed = (page: Page) => page.evaluate(() => window.__fakeShell.executes.map((run) => run.env['DB_QUERY']));
const completionLabels = (page: Page) => page.locator('.cm-tooltip-autocomplete li .cm-completionLabel').allTextContents();

// Puts the cursor just after the first `marker` in the editor's text, by the keys.
async function cursorAfter(page: Page, marker: string) {
  await sqlBox(page).focus();
  await page.keyboard.press('Control+Home');
  const text = await sqlText(page);
  const before = text.slice(0, text.indexOf(marker) + marker.length).split('\n');
  for (let line = 1; line < before.length; line += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Home');
  for (let column = 0; column < before.at(-1)!.length; column += 1) await page.keyboard.press('ArrowRight');
}

const THREE = "SELECT 'a;b' AS one;\n-- two; comes next\nSELECT $$x;y$$ AS two;\nSELECT 3 /* ; */ AS three";

// The editor's chunk, held at the door until the test lets it through.
const EDITOR_CHUNK = /\/assets\/CodeMirrorSqlEditor-[^/]*\.js$/;

function holdEditorChunk() {
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  const hold = (page: Page) =>
    page.route(EDITOR_CHUNK, async (route: Route) => {
      await released;
      await route.continue();
    });
  return { hold, release };
}

const pendingBox = (page: Page) => page.locator('.sql-editor-pending');
const pendingText = (page: Page) => page.locator('.sql-pending-line').evaluateAll((lines) => lines.map((line) => line.textContent ?? '').join('\n'));
const sqlFormButton = (page: Page) => page.locator('form:has(.sql-editor) button[type=submit]');
const lastQueryRun = (page: Page) => page.evaluate(() => window.__fakeShell.executes.at(-1)?.env['DB_QUERY'] ?? null);

// The box's size, and where the first line's text and its number are drawn
// in it: what must not move when the editor takes the box.
function boxPlaces(page: Page, pending: boolean) {
  const line = pending ? '.sql-pending-line' : '#sql .cm-line';
  const number = pending ? '.sql-pending-number:not(.sql-pending-spacer)' : '.cm-lineNumbers .cm-gutterElement:not([style*="visibility"])';
  return page.locator('.sql-editor').evaluate(
    (box, [line, number]) => {
      const frame = box.getBoundingClientRect();
      const placeOf = (element: Element) => {
        const range = document.createRange();
        range.selectNodeContents(element);
        const { left, top, height } = range.getBoundingClientRect();
        return { left: Math.round(left - frame.left), top: Math.round(top - frame.top), height: Math.round(height) };
      };
      return {
        size: { width: Math.round(frame.width), height: Math.round(frame.height) },
        line: placeOf(box.querySelector(line)!),
        number: placeOf(box.querySelector(number)!),
      };
    },
    [line, number] as const,
  );
}

describe('before the editor has loaded', () => {
  const SAVED = 'SELECT id,\n  amount\nFROM ledger';
  const SCHEMA = catalogLines([table('public', 'ledger', [['id', 'bigint'], ['amount', 'numeric']])]).join('\n');

  test('the box shows the saved text, busy and read-only, where the editor then shows it', async () => {
    const { hold, release } = holdEditorChunk();
    const page = await start({ ...SETUP, queryInputValue: SAVED }, {}, undefined, hold);
    await pendingBox(page).waitFor();
    expect(await pendingText(page)).toBe(SAVED);
    expect(await pendingBox(page).getAttribute('aria-busy')).toBe('true');
    const textbox = page.getByRole('textbox', { name: 'SQL' });
    expect(await textbox.getAttribute('aria-readonly')).toBe('true');
    // What finds the editor by its id waits for it.
    expect(await sqlBox(page).count()).toBe(0);
    await textbox.click();
    await page.keyboard.type('x');
    expect(await pendingText(page)).toBe(SAVED);
    const before = await boxPlaces(page, true);

    release();
    await sqlBox(page).waitFor();
    expect(await pendingBox(page).count()).toBe(0);
    expect(await sqlText(page)).toBe(SAVED);
    // Nothing moved: the box, the first line's text and its number.
    expect(await boxPlaces(page, false)).toEqual(before);
    // A saved text brings the focus to the SQL box, as before.
    await eventually(() => sqlBox(page).evaluate((box) => box === document.activeElement)).toBe(true);
  });

  test('a focus the user gave elsewhere meanwhile stays there', async () => {
    const { hold, release } = holdEditorChunk();
    const page = await start({ ...SETUP, queryInputValue: SAVED }, {}, undefined, hold);
    await pendingBox(page).waitFor();
    await page.locator('#question').click();
    release();
    await sqlBox(page).waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('question');
  });

  test.each([
    {
      what: 'a generation streamed into the box',
      text: 'SELECT id FROM ledger\nWHERE amount > 100',
      act: async (page: Page) => {
        await page.locator('#question').fill('Which ledger entries are large?');
        await page.locator('#question').press('Control+Enter');
        await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
        await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), SCHEMA);
        const runId = await waitForSpawn(page, 0);
        const lines = [chunk('SELECT id FROM ledger'), chunk('\nWHERE amount > 100'), 'data: [DONE]'];
        await page.evaluate(([id, l]) => window.__fakeShell.emitLines(id, l), [runId, lines] as const);
        await page.evaluate((id) => window.__fakeShell.endRun(id, 0), runId);
      },
    },
    {
      what: 'a history entry chosen',
      text: 'SELECT amount FROM ledger ORDER BY amount DESC',
      history: `${JSON.stringify({ at: '2026-12-15T09:30:00.000Z', connectionId: 'shop', connection: 'shop', question: null, sql: 'SELECT amount FROM ledger ORDER BY amount DESC', rowCount: 3, error: null, elapsedMs: 40 })}\n`,
      act: async (page: Page) => {
        await page.keyboard.press('Control+h');
        await page.locator('.history-entry').click();
        await eventually(() => page.locator('.history-sheet').count()).toBe(0);
      },
    },
  ])('$what before it loaded is the editor\u2019s text once loaded, one undo step from the saved text, and Execute runs it meanwhile', async ({ text, history, act }) => {
    const { hold, release } = holdEditorChunk();
    const files = history === undefined ? {} : { files: { '/home/user/.config/dev.corvane.app/history.jsonl': history } };
    const page = await start({ ...SETUP, queryInputValue: SAVED }, files, undefined, hold);
    await pendingBox(page).waitFor();
    await act(page);
    await eventually(() => pendingText(page)).toBe(text);
    await sqlFormButton(page).click();
    await eventually(() => lastQueryRun(page)).toBe(text);
    expect(await sqlBox(page).count()).toBe(0);

    release();
    await sqlBox(page).waitFor();
    expect(await sqlText(page)).toBe(text);
    await sqlBox(page).focus();
    await page.keyboard.press('Control+z');
    await eventually(() => sqlText(page)).toBe(SAVED);
  });

  test('a chunk that does not load says so in the box, which keeps its text for Execute', async () => {
    const page = await start({ ...SETUP, queryInputValue: SAVED }, {}, undefined, (page) => page.route(EDITOR_CHUNK, (route) => route.abort()));
    const failure = pendingBox(page).getByRole('alert');
    await eventually(() => failure.innerText()).toMatch(/^The SQL editor could not be loaded: .+\. The SQL below can still be run, but not edited\.$/);
    expect(await pendingBox(page).getAttribute('aria-busy')).toBe('false');
    expect(await pendingText(page)).toBe(SAVED);
    await sqlFormButton(page).click();
    await eventually(() => lastQueryRun(page)).toBe(SAVED);
    expect(takeConsoleErrors(page).some((error) => error.startsWith('The SQL editor could not be loaded:'))).toBe(true);
  });
});

describe('Ctrl+Return', () => {
  test.each([
    { where: 'in the first statement, with a semicolon in its string', marker: "'a;", runs: "SELECT 'a;b' AS one;", said: 'Ran statement 1 of 3 (line 1)' },
    { where: 'in the dollar-quoted second', marker: '$$x;', runs: 'SELECT $$x;y$$ AS two;', said: 'Ran statement 2 of 3 (line 3)' },
    { where: 'in the last, after its comment', marker: '*/ AS', runs: 'SELECT 3 /* ; */ AS three', said: 'Ran statement 3 of 3 (line 4)' },
    { where: 'in the comment between statements', marker: '-- two', runs: THREE, said: 'Ran the whole text' },
  ])('with the cursor $where runs that much and says so', async ({ marker, runs, said }) => {
    const page = await openWorkspace(THREE);
    await cursorAfter(page, marker);
    if (runs !== THREE) await eventually(() => page.locator('.cm-run-statement').innerText()).toBe(runs);
    else expect(await page.locator('.cm-run-statement').count()).toBe(0);
    await page.keyboard.press('Control+Enter');
    await eventually(() => executed(page)).toEqual([runs]);
    expect(await note(page).innerText()).toBe(said);
    // The whole text stays in the box, and is what is stored.
    expect(await sqlText(page)).toBe(THREE);
  });

  test('runs the selection when there is one; Execute runs the whole text and the line goes', async () => {
    const page = await openWorkspace(THREE);
    await cursorAfter(page, 'SELECT $$x;y$$ AS ');
    await page.keyboard.press('Shift+End');
    await page.keyboard.press('Control+Enter');
    await eventually(() => executed(page)).toEqual(['two;']);
    expect(await note(page).innerText()).toBe('Ran the selection');
    await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), resultLines(['two'], [['x;y']]).join('\n'));
    await eventually(() => page.locator('form:has(#sql) button').innerText()).toBe('Execute');
    await page.locator('form:has(#sql) button').click();
    await eventually(() => executed(page)).toEqual(['two;', THREE]);
    expect(await note(page).count()).toBe(1);
    expect(await note(page).innerText()).toBe('');
  });
});

describe('editing keys', () => {
  test('undo and redo, several selections, brackets, search, and Tab out of the editor', async () => {
    const page = await openWorkspace();
    await sqlBox(page).focus();
    await page.keyboard.type('SELECT id, id FROM t');
    // Typing is undone in steps of what came close together: the last step at least.
    await page.keyboard.press('Control+z');
    const undone = await sqlText(page);
    expect(undone).not.toBe('SELECT id, id FROM t');
    expect('SELECT id, id FROM t'.startsWith(undone)).toBe(true);
    await page.keyboard.press('Control+Shift+z');
    await eventually(() => sqlText(page)).toBe('SELECT id, id FROM t');
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+y');
    await eventually(() => sqlText(page)).toBe('SELECT id, id FROM t');

    // Ctrl+D adds the next "id" to the selection; typing changes both.
    await cursorAfter(page, 'SELECT i');
    await page.keyboard.press('Control+d');
    await page.keyboard.press('Control+d');
    await page.keyboard.type('name');
    expect(await sqlText(page)).toBe('SELECT name, name FROM t');

    // A bracket typed brings its pair; the pair under the cursor is marked.
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' WHERE f(');
    expect(await sqlText(page)).toBe('SELECT name, name FROM t WHERE f()');
    expect(await page.locator('.cm-matchingBracket').count()).toBe(2);

    await page.keyboard.press('Control+f');
    await page.locator('.cm-search input[name="search"]').waitFor();
    await page.keyboard.type('name');
    await page.locator('.cm-search input[name="replace"]').fill('label');
    await page.locator('.cm-search button[name="replaceAll"]').click();
    expect(await sqlText(page)).toBe('SELECT label, label FROM t WHERE f()');
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('.cm-search').count()).toBe(0);

    await sqlBox(page).focus();
    await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.activeElement?.id)).not.toBe('sql');
  });

  test('highlights keywords, strings, numbers and comments, and numbers the lines', async () => {
    const page = await openWorkspace("SELECT 'text', 42\n-- note\nFROM t");
    const classesOf = (text: string) =>
      page.locator('#sql span', { hasText: text }).first().evaluate((span) => [span.className, getComputedStyle(span).color]);
    const [keyword, string, number, comment] = await Promise.all(['SELECT', "'text'", '42', '-- note'].map(classesOf));
    expect([keyword![0], string![0], number![0], comment![0]]).toEqual(['tok-keyword', 'tok-string', 'tok-number', 'tok-comment']);
    // Each its own colour.
    expect(new Set([keyword![1], string![1], number![1], comment![1]]).size).toBe(4);
    expect(await page.locator('.cm-lineNumbers .cm-gutterElement').allTextContents()).toEqual(expect.arrayContaining(['1', '2', '3']));
  });
});

describe('completion', () => {
  const SCHEMA = catalogLines(
    [
      table('public', 'customers', [['id', 'integer'], ['full_name', 'text']]),
      table('public', 'orders', [['id', 'integer'], ['customer_id', 'integer']]),
      table('audit', 'order_events', [['at', 'timestamp with time zone']]),
    ],
    '16.4',
    ['public'],
  ).join('\n');

  test('Ctrl+Space reads the catalogue; tables as the search path names them and the named tables\u2019 columns are offered as you type', async () => {
    const page = await openWorkspace();
    await sqlBox(page).focus();
    await page.keyboard.type('SELECT * FROM ord');
    // Nothing is read for completion until it is asked for.
    expect(await executed(page)).toEqual([]);
    await page.keyboard.press('Control+Space');
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), SCHEMA);
    await eventually(() => completionLabels(page)).toEqual(expect.arrayContaining(['orders', 'audit.order_events']));
    expect(await completionLabels(page)).not.toContain('order_events');
    // As the word goes on, the list follows; Tab takes the first option.
    await page.keyboard.press('Control+Backspace');
    await page.keyboard.type('custo');
    await eventually(() => completionLabels(page)).toEqual(['customers']);
    await page.keyboard.press('Tab');
    expect(await sqlText(page)).toBe('SELECT * FROM customers');
    await page.keyboard.type(' JOIN orders ON true');
    await page.keyboard.press('Escape');

    // Columns of the table the statement names, as the word is typed.
    await page.keyboard.press('Control+Home');
    for (let i = 0; i < 'SELECT '.length; i += 1) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Delete');
    await page.keyboard.type('full');
    // The column comes before the keyword that also starts so.
    await eventually(() => completionLabels(page)).toEqual(['full_name', 'FULL']);
    // Return takes only an option chosen with the arrows.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    expect(await sqlText(page)).toBe('SELECT full_name FROM customers JOIN orders ON true');
    expect(await executed(page)).toHaveLength(1);
  });
});

describe('format', () => {
  test('Shift+Alt+F lays the SQL out, keeping comments, strings and dollar quotes; one Undo brings the text back', async () => {
    const original = "select id, 'a;  b' as s -- keep; this\nfrom t where body = $$ x  ;  y $$ /* and this */ order by 1";
    const page = await openWorkspace(original);
    await sqlBox(page).focus();
    await page.keyboard.press('Shift+Alt+F');
    await eventually(() => sqlText(page)).toBe(
      "select\n  id,\n  'a;  b' as s -- keep; this\nfrom\n  t\nwhere\n  body = $$ x  ;  y $$ /* and this */\norder by\n  1",
    );
    await page.keyboard.press('Control+z');
    await eventually(() => sqlText(page)).toBe(original);
  });

  test('a text the formatter cannot read stays as it is, and the line says why', async () => {
    const page = await openWorkspace("select 'unclosed");
    await sqlBox(page).focus();
    await page.keyboard.press('Shift+Alt+F');
    await eventually(() => note(page).innerText()).toMatch(/^The SQL could not be formatted: /);
    expect(await sqlText(page)).toBe("select 'unclosed");
  });
});

describe('the refused place', () => {
  test('a check the database refused underlines where it points; an edit takes the underline away', async () => {
    const page = await openWorkspace('SELECT nme FROM customers');
    await page.evaluate(() => (window.__fakeShell.holdChecks = true));
    await sqlBox(page).focus();
    await page.keyboard.press('Control+Shift+Enter');
    await page.waitForFunction(() => window.__fakeShell.checks.length === 1);
    const refusal = {
      statements: [{
        start: 0, end: 25, kind: 'SELECT', changes: false, checked: 'refused', dependsOn: null, rows: null, cost: null,
        modifies: [], seqScans: [], plan: {},
        error: { message: 'ERROR: column "nme" does not exist', code: '42703', detail: null, hint: null, position: { offset: 8, line: 1, column: 8 } },
      }],
      error: null,
      connectFailed: false,
    };
    await page.evaluate((out) => window.__fakeShell.answerCheck(0, { stdout: out }), JSON.stringify(refusal));
    await eventually(() => page.locator('.cm-sql-error').innerText()).toBe('nme');
    await page.keyboard.press('End');
    await page.keyboard.type(' c');
    await eventually(() => page.locator('.cm-sql-error').count()).toBe(0);
  });
});

describe('the schema browser', () => {
  const SCHEMA = catalogLines(
    [
      table('public', 'customers', [['id', 'integer'], ['full_name', 'text']]),
      ...Array.from({ length: 2000 }, (_, i) => table('archive', `ledger_${String(i).padStart(4, '0')}`, [['entry', 'bigint']])),
    ],
    '16.4',
    ['public'],
  ).join('\n');

  test('Ctrl+B shows it; it reads the schema, filters, opens a table, and a click or double click writes into the SQL', async () => {
    const page = await openWorkspace();
    await page.keyboard.press('Control+b');
    const browser = page.getByRole('complementary', { name: 'Schema' });
    await browser.getByRole('button', { name: 'Read schema' }).click();
    await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
    await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), SCHEMA);
    await browser.getByRole('treeitem').first().waitFor();
    // Two thousand tables, a few dozen rows drawn.
    expect(await browser.getByRole('treeitem').count()).toBeLessThan(60);

    await browser.getByRole('searchbox', { name: 'Filter tables and columns' }).fill('ledger_1999');
    await eventually(() => browser.getByRole('treeitem').allInnerTexts()).toEqual(['▾\narchive\n1', '▸\nledger_1999']);
    await browser.getByRole('searchbox', { name: 'Filter tables and columns' }).fill('full');
    await eventually(() => browser.locator('.schema-row__name').allTextContents()).toEqual(['public', 'customers', 'full_name']);

    await sqlBox(page).focus();
    await page.keyboard.type('SELECT ');
    await browser.locator('.schema-row__name', { hasText: 'full_name' }).click();
    await page.keyboard.type(' FROM ');
    await browser.locator('.schema-row__name', { hasText: 'customers' }).click();
    expect(await sqlText(page)).toBe('SELECT full_name FROM customers');
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await browser.locator('.schema-row__name', { hasText: 'customers' }).dblclick();
    expect(await sqlText(page)).toBe('SELECT * FROM customers LIMIT 100');

    await page.keyboard.press('Control+b');
    await eventually(() => page.getByRole('complementary', { name: 'Schema' }).count()).toBe(0);
  });
});
