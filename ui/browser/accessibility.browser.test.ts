// Every screen of the built page checked by axe-core, and the results grid
// as assistive technology and the keyboard meet it.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { resultLines } from '../core/testing/resultLines';

import type { Settings } from '../core/settings/document';
import { connection, eventually, field, sheet, takeConsoleErrors, useAppPages } from './support/appPages';

const start = useAppPages();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const LM_URL = 'http://127.0.0.1:1234';
const COMPLETE: Partial<Settings> = {
  databases: [connection('shop', { label: 'Shop', host: '127.0.0.1' })],
  activeDatabaseId: 'shop',
  lmStudioUrl: LM_URL,
  queryInputValue: 'SELECT * FROM orders',
};

// Colour pairs of the theme that fall short of 4.5:1 for small text, as axe
// names them; the theme's colours stand as they are, so these are known, not
// fixed here.
const THEME_CONTRASTS = new Set([
  // The accent blue of primary buttons, links and the title bar's selects with white: 4.45:1.
  '#3774de on #ffffff',
  // The destructive red of a field's label and message under it on white: 3.76:1.
  '#ef4444 on #ffffff',
]);

interface Violation {
  id: string;
  targets: string[];
  colours?: string[];
}

async function axeViolations(page: Page): Promise<Violation[]> {
  // Evaluated rather than added as a script element, which the page's policy refuses.
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<AxeResults> } }).axe;
    interface AxeResults {
      violations: { id: string; nodes: { target: string[]; any: { data?: { fgColor?: string; bgColor?: string; contrastRatio?: number } }[] }[] }[];
    }
    const results = await axe.run(document, { resultTypes: ['violations'] });
    return results.violations.map((violation) => ({
      id: violation.id,
      targets: violation.nodes.map((node) => node.target.join(' ')),
      ...(violation.id === 'color-contrast'
        ? {
            colours: violation.nodes.map((node) => {
              const data = node.any[0]?.data;
              return `${data?.fgColor} on ${data?.bgColor} (${data?.contrastRatio})`;
            }),
          }
        : {}),
    }));
  });
}

// The worker's lines for a result, joined as its output.
function resultDocument(columns: string[], rows: unknown[][]): string {
  return resultLines(columns, rows).join('\n');
}

async function execute(page: Page, stdout: string): Promise<void> {
  await page.locator('form:has(#sql) button').click();
  await page.waitForFunction(() => window.__fakeShell.executes.length > 0);
  await page.evaluate((out) => window.__fakeShell.answerExecute(0, { stdout: out }), stdout);
}

const ORDERS = resultDocument(
  ['id', 'customer', 'total', 'placed_at'],
  Array.from({ length: 200 }, (_, i) => [i + 1, `Customer ${i + 1}`, (i * 3.5).toFixed(2), '2026-12-01 10:00:00']),
);

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

const SCREENS: { screen: string; open: () => Promise<Page> }[] = [
  { screen: 'the welcome checklist', open: () => start(null) },
  {
    screen: 'the workspace with rows',
    open: async () => {
      const page = await start(COMPLETE);
      await execute(page, ORDERS);
      await page.locator('.grid-row').first().waitFor();
      return page;
    },
  },
  {
    screen: 'the error panel, long enough to scroll',
    open: async () => {
      const page = await start(COMPLETE);
      const error = Array.from({ length: 80 }, (_, i) => `line ${i + 1} of a long error`).join('\n');
      await execute(page, resultLines(null, [], { error }).join('\n'));
      await page.locator('.error-panel').waitFor();
      takeConsoleErrors(page);
      return page;
    },
  },
  {
    screen: 'the Chart view of a result, with its pickers',
    open: async () => {
      const page = await start(COMPLETE);
      await execute(page, resultDocument(['country', 'customers'], [['FR', 3], ['DE', 5], [null, 1]]));
      await page.locator('.workspace .results-grid').waitFor();
      await page.getByRole('button', { name: 'Chart', exact: true }).click();
      await page.locator('.chart-canvas[data-drawn="true"]').waitFor();
      return page;
    },
  },
  {
    screen: 'the history with a search, entries and a damaged line',
    open: async () => {
      const entries = [
        { at: '2026-12-15T09:31:00.000Z', connectionId: 'shop', connection: 'shop', question: 'How many?', sql: 'SELECT count(*) FROM orders', rowCount: 1, error: null, elapsedMs: 12 },
        { at: '2026-12-15T09:30:00.000Z', connectionId: 'shop', connection: 'shop', question: null, sql: 'SELECT nme FROM orders', rowCount: null, error: 'column "nme" does not exist', elapsedMs: 3 },
      ];
      const text = `${entries.map((entry) => JSON.stringify(entry)).join('\n')}\n{"at"`;
      const page = await start(COMPLETE, { files: { '/home/user/.config/dev.corvane.app/history.jsonl': text } });
      await button(page, 'History').click();
      await page.locator('.history-entry').nth(1).waitFor();
      takeConsoleErrors(page);
      return page;
    },
  },
  {
    screen: 'the question before a change runs',
    open: async () => {
      const page = await start({
        ...COMPLETE,
        databases: [connection('shop', { label: 'Shop', host: '127.0.0.1', allowChanges: true })],
        queryInputValue: 'DROP TABLE staging',
      });
      await page.evaluate(() =>
        window.__fakeShell.checkAnswers.push({
          stdout: JSON.stringify({
            statements: [{ start: 0, end: 18, kind: 'DROP TABLE', changes: true, checked: 'parsed', dependsOn: null, rows: null, cost: null,
              modifies: [], seqScans: [], plan: null, error: null }],
            error: null,
            connectFailed: false,
          }),
        }),
      );
      await page.locator('form:has(#sql) button').click();
      await page.getByRole('alertdialog').waitFor();
      return page;
    },
  },
  {
    screen: 'the settings overview',
    open: async () => {
      const page = await start(COMPLETE, { store: { 'enable-analytics': 'true' } });
      await button(page, 'Settings').click();
      await sheet(page).getByRole('switch', { name: 'Help improve Corvane' }).waitFor();
      return page;
    },
  },
  {
    screen: 'the settings overview in a small window',
    open: async () => {
      const page = await start(COMPLETE, {}, { width: 800, height: 600 });
      await button(page, 'Settings').click();
      await sheet(page).getByRole('switch', { name: 'Help improve Corvane' }).waitFor();
      return page;
    },
  },
  {
    screen: 'a title-bar select while its list is open',
    open: async () => {
      const page = await start(COMPLETE);
      await page.getByRole('combobox', { name: 'Database' }).click();
      await page.getByRole('listbox').waitFor();
      return page;
    },
  },
  {
    screen: 'the connection editor',
    open: async () => {
      const page = await start(COMPLETE);
      await button(page, 'Settings').click();
      await sheet(page).getByRole('button', { name: 'Edit' }).first().click();
      await field(page, 'Host').waitFor();
      return page;
    },
  },
  {
    screen: 'the OpenAI form',
    open: async () => {
      const page = await start({ databases: COMPLETE.databases! });
      await button(page, 'Configure').click();
      await sheet(page)
        .locator('.list-row', { has: page.locator('.list-row__title', { hasText: /^OpenAI$/ }) })
        .getByRole('button', { name: 'Configure' })
        .click();
      await field(page, 'OpenAI API Key').waitFor();
      return page;
    },
  },
  {
    screen: 'the LM Studio form with its message',
    open: async () => {
      const page = await start({ databases: COMPLETE.databases! });
      await button(page, 'Configure').click();
      await sheet(page).locator('.list-row', { hasText: 'LM Studio' }).getByRole('button', { name: 'Configure' }).click();
      await field(page, 'LM Studio URL').fill('localhost:1234');
      await sheet(page).getByRole('button', { name: 'Save' }).click();
      await sheet(page).locator('.form-message').waitFor();
      return page;
    },
  },
];

describe('axe-core', () => {
  test.each(SCREENS)('finds nothing on $screen but the theme’s known contrasts', async ({ open }) => {
    const page = await open();
    // Sheets and panels have finished sliding.
    await page.waitForTimeout(600);
    const violations = await axeViolations(page);
    expect(violations.filter((violation) => violation.id !== 'color-contrast')).toEqual([]);
    const contrasts = violations.flatMap((violation) => violation.colours ?? []);
    expect(contrasts.filter((pair) => !THEME_CONTRASTS.has(pair.replace(/ \(.*\)$/, '')))).toEqual([]);
  });
});

describe('the results grid', () => {
  const scroll = (page: Page) =>
    page.locator('.results-grid').evaluate((element) => ({ top: element.scrollTop, left: element.scrollLeft, max: element.scrollHeight - element.clientHeight }));

  test('exposes the whole result as a table of rows, column headers and cells', async () => {
    const page = await start(COMPLETE);
    await execute(page, ORDERS);
    const table = page.getByRole('table', { name: 'Results' });
    await table.waitFor();
    expect(await table.getAttribute('aria-rowcount')).toBe('201');
    expect(await table.getAttribute('aria-colcount')).toBe('4');
    expect(await table.getByRole('columnheader').allTextContents()).toEqual(['id', 'customer', 'total', 'placed_at']);
    const firstRow = table.getByRole('row').nth(1);
    expect(await firstRow.getAttribute('aria-rowindex')).toBe('2');
    expect(await firstRow.getByRole('cell').allTextContents()).toEqual(['1', 'Customer 1', '0.00', '2026-12-01 10:00:00']);
  });

  test('takes the focus from the SQL box with Tab, shows a ring, and scrolls by the keys', async () => {
    const page = await start(COMPLETE, {}, { width: 800, height: 600 });
    const columns = Array.from({ length: 12 }, (_, i) => `a_rather_long_column_name_${i}`);
    await execute(page, resultDocument(columns, Array.from({ length: 200 }, (_, i) => columns.map((name) => `${name} of row ${i}`))));
    await page.locator('.grid-row').first().waitFor();
    await page.locator('#sql').focus();
    await page.keyboard.press('Tab');
    const area = page.locator('.results-grid');
    expect(await area.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await area.evaluate((element) => getComputedStyle(element).outlineStyle)).toBe('solid');

    await page.keyboard.press('ArrowDown');
    await eventually(async () => (await scroll(page)).top).toBe(24);
    await page.keyboard.press('PageDown');
    await eventually(async () => (await scroll(page)).top).toBeGreaterThan(100);
    await page.keyboard.press('End');
    await eventually(async () => {
      const { top, max } = await scroll(page);
      return top >= max - 1;
    }).toBe(true);
    await page.keyboard.press('Home');
    await eventually(async () => (await scroll(page)).top).toBe(0);
    await page.keyboard.press('ArrowRight');
    await eventually(async () => (await scroll(page)).left).toBeGreaterThan(0);
    // The rows drawn follow the scrolling.
    await page.keyboard.press('End');
    await page.locator('.grid-row[aria-rowindex="201"]').waitFor();
  });
});
