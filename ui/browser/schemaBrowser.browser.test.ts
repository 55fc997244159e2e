// The schema browser's panel in the built page against a fake host: shown from
// the title bar, its width and state kept for the next start, tables pinned
// for the prompt, and a table's first rows previewed read-only.
import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';

import { catalogLines, table } from '../core/testing/catalogRows';
import { resultLines } from '../core/testing/resultLines';
import { connection, eventually, useAppPages } from './support/appPages';
import { sqlText } from './support/browser';

const start = useAppPages();
const HISTORY_PATH = '/home/user/.config/dev.corvane.app/history.jsonl';
const SCHEMA = catalogLines([table('public', 'customers', [['id', 'integer'], ['full_name', 'text']])], '16.4', ['public']).join('\n');

const panel = (page: Page) => page.getByRole('complementary', { name: 'Schema' });
const edge = (page: Page) => panel(page).getByRole('separator', { name: 'Schema browser width' });
const storedPanel = (page: Page) => page.evaluate(() => window.__fakeShell.storeValues.get('schema-browser') ?? null);

async function readSchema(page: Page) {
  await panel(page).getByRole('button', { name: 'Read schema' }).click();
  await page.waitForFunction(() => window.__fakeShell.executes.length === 1);
  await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), SCHEMA);
  await panel(page).getByRole('treeitem').first().waitFor();
}

test('the title bar shows and hides it; its width, set by its edge, and whether it is open are kept for the next start', async () => {
  const settings = { databases: [connection('shop')], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234' };
  const page = await start(settings, { store: { 'schema-browser': '{"open":true,"width":300}' } });
  await panel(page).waitFor();
  expect((await panel(page).boundingBox())?.width).toBe(300);

  await edge(page).focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowRight');
  expect(await edge(page).getAttribute('aria-valuenow')).toBe('380');
  expect((await panel(page).boundingBox())?.width).toBe(380);
  await page.keyboard.press('Home');
  expect(await edge(page).getAttribute('aria-valuenow')).toBe('180');

  // Dragged with the pointer too.
  const box = (await edge(page).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + 100);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 120, box.y + 100, { steps: 4 });
  await page.mouse.up();
  expect((await panel(page).boundingBox())?.width).toBe(300);
  expect(JSON.parse((await storedPanel(page))!)).toEqual({ open: true, width: 300 });

  const toggle = page.locator('header.title-bar').getByRole('button', { name: 'Schema' });
  expect(await toggle.getAttribute('aria-pressed')).toBe('true');
  await toggle.click();
  await eventually(() => panel(page).count()).toBe(0);
  expect(await toggle.getAttribute('aria-pressed')).toBe('false');
  expect(JSON.parse((await storedPanel(page))!)).toEqual({ open: false, width: 300 });
});

test('a pinned table is pinned for the prompt; Preview rows runs its first rows read-only on a connection that allows changes, and keeps them in the history', async () => {
  const shop = connection('shop', { host: '127.0.0.1', allowChanges: true });
  const page = await start({ databases: [shop], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234', queryInputValue: 'SELECT 1' });
  await page.locator('#sql').waitFor();
  await page.keyboard.press('Control+b');
  await readSchema(page);

  await panel(page).getByRole('button', { name: 'Pin customers' }).click();
  await eventually(() => page.evaluate(() => window.__fakeShell.config()?.['pinnedTables'])).toEqual({ shop: ['public.customers'] });
  const unpin = panel(page).getByRole('button', { name: 'Unpin customers' });
  expect(await unpin.getAttribute('aria-pressed')).toBe('true');
  await unpin.click();
  await eventually(() => page.evaluate(() => window.__fakeShell.config()?.['pinnedTables'])).toEqual({});

  await panel(page).getByRole('button', { name: 'Preview rows of customers' }).click();
  await page.waitForFunction(() => window.__fakeShell.executes.length === 2);
  const run = await page.evaluate(() => window.__fakeShell.executes[1]!.env);
  expect(run['DB_QUERY']).toBe('SELECT * FROM customers LIMIT 100');
  expect(run['DB_READ_ONLY']).toBe('1');
  // What runs is what the editor shows, and no question about changes is asked.
  expect(await sqlText(page)).toBe('SELECT * FROM customers LIMIT 100');
  expect(await page.getByRole('alertdialog').count()).toBe(0);
  expect(await page.locator('.sql-note').innerText()).toBe('Ran a preview of customers, read-only');

  const rows = resultLines(['id', 'full_name'], [[1, 'Ada Lovelace']]).join('\n');
  await page.evaluate((out) => window.__fakeShell.answerExecute(1, { stdout: out }), rows);
  await eventually(() => page.locator('.workspace .result-summary').innerText()).toMatch(/^1 row/);
  await eventually(() => page.evaluate((path) => window.__fakeShell.files.get(path) ?? '', HISTORY_PATH)).toContain('SELECT * FROM customers LIMIT 100');
  // One undo step brings the text back.
  await page.locator('#sql').focus();
  await page.keyboard.press('Control+z');
  expect(await sqlText(page)).toBe('SELECT 1');
});
