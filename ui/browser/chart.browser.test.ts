// The Chart view in the built page against a fake host: the switch and its
// key, the library loaded only when a chart is first shown, changing the
// axes (kept for the same columns), NULLs and bigints, the grid's order and
// the theme.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import { choiceKey, encodeChoice, KEPT_CHOICES_KEY, KEPT_CHOICES_LIMIT } from '../core/charts/chartChoice';
import { connection, eventually, useAppPages } from './support/appPages';

const start = useAppPages();
const SETUP = { databases: [connection('shop', { host: '127.0.0.1' })], activeDatabaseId: 'shop', lmStudioUrl: 'http://127.0.0.1:1234' };

const INT8 = 20;
const NUMERIC = 1700;
const TEXT = 25;
const DATE = 1082;

// The worker's lines for a result with its column types; bigints go as digit texts.
function typedResult(columns: string[], types: number[], rows: unknown[][]): string {
  const bigints = types.flatMap((type, index) => (type === INT8 ? [index] : []));
  const values = columns.map((_, column) =>
    rows.map((row) => (typeof row[column] === 'bigint' ? (row[column] as bigint).toString() : row[column])),
  );
  return [
    JSON.stringify({ columns, bigints, types }),
    JSON.stringify({ count: rows.length, values }),
    JSON.stringify({ error: null, cut: false, command: null }),
  ].join('\n');
}

const COUNTRIES = typedResult(
  ['country', 'customers'],
  [TEXT, INT8],
  [
    ['FR', 3n],
    ['DE', 9_007_199_254_740_993n],
    ['IT', 1n],
    [null, 7n],
    ['ES', null],
  ],
);

const SALES = typedResult(
  ['day', 'region', 'orders', 'revenue'],
  [DATE, TEXT, INT8, NUMERIC],
  [
    ['2024-01-01', 'north', 4n, '10.50'],
    ['2024-01-01', 'south', 2n, '7.25'],
    ['2024-01-02', 'north', 6n, '12.00'],
    ['2024-01-02', 'south', 1n, '3.10'],
  ],
);

async function run(page: Page, index: number, stdout: string) {
  await page.locator('form:has(#sql) button').click();
  await page.waitForFunction((i) => window.__fakeShell.executes.length > i, index);
  await page.evaluate(([i, out]) => window.__fakeShell.answerExecute(i, { stdout: out }), [index, stdout] as const);
  await page.locator('.workspace .results-grid').waitFor();
}

async function openWithResult(sql: string, result: string, store: Record<string, string> = {}): Promise<Page> {
  const page = await start({ ...SETUP, queryInputValue: sql }, { store });
  await page.locator('#sql').waitFor();
  await run(page, 0, result);
  return page;
}

const viewButton = (page: Page, name: 'Grid' | 'Chart') =>
  page.getByRole('group', { name: 'Show the result as' }).getByRole('button', { name, exact: true });
const chart = (page: Page) => page.locator('.chart-canvas');
const drawnChart = (page: Page) => page.locator('.chart-canvas[data-drawn="true"]');
const grid = (page: Page) => page.locator('.workspace .results-grid');

async function showChart(page: Page) {
  await viewButton(page, 'Chart').click();
  await drawnChart(page).waitFor();
}

// The colour of the chart's canvas a few pixels inside its top left corner.
function cornerColour(page: Page): Promise<number[]> {
  return page.evaluate(() => {
    const canvas = document.querySelector('.chart-canvas canvas') as HTMLCanvasElement;
    return Array.from(canvas.getContext('2d')!.getImageData(4, 4, 1, 1).data.slice(0, 3));
  });
}

describe('Grid | Chart', () => {
  test('switches by click and by Ctrl+Shift+G, loading the library only for the first chart', async () => {
    const page = await start({ ...SETUP, queryInputValue: 'SELECT country, count(*) FROM customers GROUP BY 1' });
    const chartChunks: string[] = [];
    page.on('request', (request) => {
      if (/echartsParts.*\.js$/.test(request.url())) chartChunks.push(request.url());
    });
    await page.locator('#sql').waitFor();
    await run(page, 0, COUNTRIES);
    expect(await viewButton(page, 'Grid').getAttribute('aria-pressed')).toBe('true');
    expect(chartChunks).toEqual([]);

    await showChart(page);
    expect(chartChunks).toHaveLength(1);
    expect(await grid(page).isVisible()).toBe(false);
    expect(await viewButton(page, 'Chart').getAttribute('aria-pressed')).toBe('true');
    expect(await chart(page).getAttribute('role')).toBe('img');
    expect(await chart(page).getAttribute('aria-label')).toBe(
      'Bar chart of customers by country: 3 bars: DE, FR, IT. 2 rows without a value are not shown.',
    );
    expect(await page.locator('.chart-notes').innerText()).toBe('2 rows without a value are not shown.');

    await page.keyboard.press('Control+Shift+G');
    await grid(page).waitFor({ state: 'visible' });
    expect(await chart(page).count()).toBe(0);
    await page.keyboard.press('Control+Shift+G');
    await drawnChart(page).waitFor();
    expect(chartChunks).toHaveLength(1);
  });

  test("shows a bigint's exact value in the tooltip", async () => {
    const page = await openWithResult('SELECT 1', typedResult(['country', 'customers'], [TEXT, INT8], [['DE', 9_007_199_254_740_993n]]));
    await showChart(page);
    const box = (await chart(page).boundingBox())!;
    // One bar, in the middle of the plot (64 px left and 24 px right of it).
    await page.mouse.move(box.x + 64 + (box.width - 88) / 2, box.y + box.height / 2);
    await chart(page).getByText('9007199254740993').waitFor();
  });

  test('says why a result has no chart', async () => {
    const page = await openWithResult('SELECT 1', typedResult(['name'], [TEXT], [['a'], ['b']]));
    await viewButton(page, 'Chart').click();
    await page.locator('.chart-message').waitFor();
    expect(await page.locator('.chart-message').innerText()).toBe(
      'A chart needs a column of numbers, and this result has none: its columns are texts.',
    );
  });
});

describe('the axes', () => {
  test('change with the pickers, and the choice is kept for the same columns', async () => {
    const page = await openWithResult('SELECT day, region, orders, revenue FROM sales', SALES);
    await showChart(page);
    expect(await chart(page).getAttribute('aria-label')).toBe(
      'Line chart of orders by day: 4 points. 2 series by region: north, south.',
    );
    await page.getByRole('combobox', { name: 'Y axis' }).click();
    await page.getByRole('option', { name: 'revenue' }).click();
    await eventually(() => chart(page).getAttribute('aria-label')).toBe(
      'Line chart of revenue by day: 4 points. 2 series by region: north, south.',
    );
    await page.getByRole('combobox', { name: 'Chart type' }).click();
    await page.getByRole('option', { name: 'Bars' }).click();
    await eventually(() => chart(page).getAttribute('aria-label')).toBe(
      'Bar chart of revenue by day: 2 bars: 2024-01-01, 2024-01-02. 2 series by region: north, south.',
    );

    // Kept for these columns' names and types, and shown for them the next time.
    const key = choiceKey(['day', 'region', 'orders', 'revenue'], [DATE, TEXT, INT8, NUMERIC]);
    const keptValue = (k: string) => page.evaluate((stored) => window.__fakeShell.storeValues.get(stored) ?? null, k);
    await eventually(() => keptValue(key)).toBe(encodeChoice({ kind: 'bar', x: 0, y: 3, series: 1 }));
    const kept = await keptValue(key);
    const next = await openWithResult('SELECT day, region, orders, revenue FROM sales', SALES, { [key]: kept! });
    await showChart(next);
    expect(await chart(next).getAttribute('aria-label')).toBe(
      'Bar chart of revenue by day: 2 bars: 2024-01-01, 2024-01-02. 2 series by region: north, south.',
    );
  });

  test('are kept for the most recent 200 sets of columns, the oldest let go', async () => {
    const older = Array.from({ length: KEPT_CHOICES_LIMIT }, (_, n) => `chart-choice-${n.toString(16).padStart(8, '0')}-2`);
    const store = Object.fromEntries([
      [KEPT_CHOICES_KEY, JSON.stringify(older)],
      ...older.map((key) => [key, encodeChoice({ kind: 'bar', x: 0, y: 1, series: null })]),
    ]);
    const page = await openWithResult('SELECT country, customers FROM c', COUNTRIES, store);
    await showChart(page);
    await page.getByRole('combobox', { name: 'Chart type' }).click();
    await page.getByRole('option', { name: 'Histogram' }).click();
    const key = choiceKey(['country', 'customers'], [TEXT, INT8]);
    const stored = (k: string) => page.evaluate((name) => window.__fakeShell.storeValues.get(name) ?? null, k);
    await eventually(() => stored(key)).not.toBeNull();
    expect(JSON.parse((await stored(KEPT_CHOICES_KEY))!)).toEqual([...older.slice(1), key]);
    expect(await stored(older[0]!)).toBeNull();
    expect(await stored(older[1]!)).not.toBeNull();
  });

  test("follow the grid's order", async () => {
    const page = await openWithResult('SELECT 1', COUNTRIES);
    // Sorted by country, ascending.
    await page.locator('.grid-header-cell', { hasText: 'country' }).click();
    await showChart(page);
    expect(await chart(page).getAttribute('aria-label')).toMatch(/^Bar chart of customers by country: 3 bars: DE, FR, IT\./);
    await viewButton(page, 'Grid').click();
    // Sorted by customers, ascending.
    await page.locator('.grid-header-cell', { hasText: 'customers' }).click();
    await showChart(page);
    expect(await chart(page).getAttribute('aria-label')).toMatch(/^Bar chart of customers by country: 3 bars: IT, FR, DE\./);
  });
});

test("follows the theme's colours", async () => {
  const page = await openWithResult('SELECT 1', COUNTRIES);
  await showChart(page);
  expect(await cornerColour(page)).toEqual([255, 255, 255]);
  await page.evaluate(() => {
    document.documentElement.style.setProperty('--background', '#1e1e1e');
    document.documentElement.style.setProperty('--foreground', '#f5f5f5');
  });
  await eventually(() => cornerColour(page)).toEqual([30, 30, 30]);
});

describe('saving the chart', () => {
  test.each([
    { format: 'PNG', path: '/home/user/Documents/chart.png' },
    { format: 'SVG', path: '/home/user/Documents/chart.svg' },
  ])('as $format writes a whole image through the save dialog', async ({ format, path }) => {
    const page = await openWithResult('SELECT 1', COUNTRIES);
    await showChart(page);
    const size = (await chart(page).boundingBox())!;
    await page.evaluate((p) => (window.__fakeShell.exportPath = p), path);
    // Only the Chart view offers it.
    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: `Save chart as ${format}…` }).click();
    await page.locator('.result-note--done').waitFor();
    expect(await page.locator('.result-note--done').innerText()).toBe(`Saved to ${path}`);
    const written = await page.evaluate((p) => window.__fakeShell.exported[p], path);
    if (format === 'PNG') {
      const bytes = Buffer.from(written!, 'base64');
      expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
      expect(bytes.subarray(12, 16).toString('latin1')).toBe('IHDR');
      // Twice the chart's size, for sharp prints.
      expect([bytes.readUInt32BE(16), bytes.readUInt32BE(20)]).toEqual([Math.round(size.width) * 2, Math.round(size.height) * 2]);
    } else {
      // Read in a blank page: the app's policy would report the file's own <style>.
      const blank = await page.context().newPage();
      const parsed = await blank.evaluate((text) => {
        const svg = new DOMParser().parseFromString(text, 'image/svg+xml');
        return { root: svg.documentElement.nodeName, errors: svg.getElementsByTagName('parsererror').length };
      }, written!);
      await blank.close();
      expect(parsed).toEqual({ root: 'svg', errors: 0 });
      expect(written).toContain('>customers<');
      expect(written).toContain('>DE<');
    }

    await viewButton(page, 'Grid').click();
    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: 'Export as CSV…' }).waitFor();
    expect(await page.getByRole('menuitem', { name: /Save chart|Copy chart/ }).count()).toBe(0);
  });
});

// The PNG's width and height from its header, after checking it is one.
function pngSize(base64: string): number[] {
  const bytes = Buffer.from(base64, 'base64');
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('copying the chart', () => {
  test('puts the drawn chart on the clipboard as an image, and says so', async () => {
    const page = await openWithResult('SELECT 1', COUNTRIES);
    await showChart(page);
    const size = (await chart(page).boundingBox())!;
    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: 'Copy chart' }).click();
    await page.locator('.result-note--done').waitFor();
    expect(await page.locator('.result-note--done').innerText()).toBe('Chart copied');
    const copied = await page.evaluate(() => window.__fakeShell.clipboardImage);
    expect(pngSize(copied!)).toEqual([Math.round(size.width) * 2, Math.round(size.height) * 2]);
  });

  test('says why when the clipboard refuses it', async () => {
    const page = await openWithResult('SELECT 1', COUNTRIES);
    await showChart(page);
    await page.evaluate(() => (window.__fakeShell.clipboardFails = true));
    await page.keyboard.press('Control+Shift+E');
    await page.getByRole('menuitem', { name: 'Copy chart' }).click();
    await page.locator('.result-note--failed').waitFor();
    expect(await page.locator('.result-note--failed').innerText()).toBe('Copy failed: the clipboard is not available');
  });
});
