// The results grid in Chromium, fed result documents through the parser the
// workspace uses: layout, look, dragging column handles, and large results.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, inject, test } from 'vitest';

import { resultLines } from '../core/testing/resultLines';
import { launchChromium, openFixture, WINDOW } from './support/browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

const GRID_TOP = 120;
const ROW_HEIGHT = 24;
const HEADER_HEIGHT = 26;

interface Viewport {
  width: number;
  height: number;
}

let errors: string[] = [];
let opened: Page | undefined;
afterEach(async () => {
  await opened?.context().close();
  opened = undefined;
});

async function openGrid(viewport: Viewport = WINDOW): Promise<Page> {
  const { page, errors: seen } = await openFixture(browser, inject('harnessUrl'), 'grid');
  opened = page;
  errors = seen;
  // openFixture's viewport parameter only admits the default window size.
  if (viewport !== WINDOW) await page.setViewportSize(viewport);
  await page.waitForFunction(() => window.__grid !== undefined);
  return page;
}

// The worker's lines for a result, joined by line feeds.
function documentText(columns: string[], rows: unknown[][]): string {
  return resultLines(columns, rows).join('\n');
}

async function show(page: Page, text: string): Promise<void> {
  await page.evaluate((lines) => window.__grid.show(lines), text);
  await nextFrame(page);
}

async function nextFrame(page: Page): Promise<void> {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

async function showColumns(page: Page, columns: string[], rows: unknown[][], viewport?: Viewport): Promise<void> {
  if (viewport) await page.setViewportSize(viewport);
  await show(page, documentText(columns, rows));
}

function headerWidths(page: Page): Promise<number[]> {
  return page.$$eval('.grid-header-cell', (cells) => cells.map((cell) => cell.getBoundingClientRect().width));
}

function rowTexts(page: Page, rowIndex: number): Promise<string[]> {
  return page.$$eval(`.grid-row[aria-rowindex="${rowIndex + 2}"] .grid-cell`, (cells) =>
    cells.map((cell) => cell.textContent ?? ''),
  );
}

function area(page: Page) {
  return page.evaluate(() => {
    const element = document.querySelector('.results-grid') as HTMLElement;
    const rect = element.getBoundingClientRect();
    return {
      top: rect.top,
      bottom: rect.bottom,
      width: rect.width,
      clientWidth: element.clientWidth,
      scrollWidth: element.scrollWidth,
      scrollLeft: element.scrollLeft,
      children: element.childElementCount,
    };
  });
}

function scrollArea(page: Page, to: { top?: number; left?: number }) {
  return page.evaluate(async ({ top, left }) => {
    const element = document.querySelector('.results-grid') as HTMLElement;
    if (top !== undefined) element.scrollTop = top;
    if (left !== undefined) element.scrollLeft = left;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  }, to);
}

function columnRect(page: Page, column: number) {
  return page.locator('.grid-header-cell').nth(column).evaluate((cell) => {
    const rect = cell.getBoundingClientRect();
    return { left: rect.left, right: rect.right, width: rect.width };
  });
}

// Presses on the resize handle of a column and moves the pointer to x; the
// caller releases.
async function startDrag(page: Page, column: number, toX: number, button: 'left' | 'right' = 'left') {
  const box = await page.locator('.grid-resize-handle').nth(column).boundingBox();
  if (!box) throw new Error(`no handle for column ${column}`);
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down({ button });
  await page.mouse.move(toX, y, { steps: 4 });
  return { y, button };
}

async function dragTo(page: Page, column: number, toX: number, releaseAt?: { x: number; y: number }) {
  const { y, button } = await startDrag(page, column, toX);
  if (releaseAt) await page.mouse.move(releaseAt.x, releaseAt.y);
  else await page.mouse.move(toX, y);
  await page.mouse.up({ button });
}

const longText = (seed: string) => `${seed} `.repeat(40).trim();

describe('content', () => {
  test('values keep their kind through the parser: flags, NULL, bigints, timestamps, markup, names twice', async () => {
    const page = await openGrid();
    await show(
      page,
      [
        '{"columns":["flag","nothing","md5","big","negative","ratio","created_at","markup","twice","twice"],"bigints":[3,4]}',
        '{"count":1,"values":[[true],[null],["0cc175b9c0f1b6a831c399e269772661"],["9223372036854775807"],' +
          '["-9223372036854775808"],[0.1],["2024-02-29 23:59:59.123456+01"],["<b>bold</b> &amp;"],["first"],["second"]]}',
        '{"count":1,"values":[[false],[null],["12345678901234567890"],["1"],["-1"],[2.5e-7],["infinity"],[""],[7],["NaN"]]}',
        '{"error":null,"cut":false,"command":null}',
      ].join('\n'),
    );
    // NULL reads as a muted word, unlike the empty text.
    expect(await rowTexts(page, 0)).toEqual([
      'true',
      'NULL',
      '0cc175b9c0f1b6a831c399e269772661',
      '9223372036854775807',
      '-9223372036854775808',
      '0.1',
      '2024-02-29 23:59:59.123456+01',
      '<b>bold</b> &amp;',
      'first',
      'second',
    ]);
    expect(await rowTexts(page, 1)).toEqual(['false', 'NULL', '12345678901234567890', '1', '-1', '2.5e-7', 'infinity', '', '7', 'NaN']);
    expect(await page.locator('.grid-cell--null').count()).toBe(2);
    expect(await page.locator('.grid-cell b').count()).toBe(0);
    expect(await page.$$eval('.grid-header-cell', (cells) => cells.map((cell) => cell.textContent))).toEqual([
      'flag',
      'nothing',
      'md5',
      'big',
      'negative',
      'ratio',
      'created_at',
      'markup',
      'twice',
      'twice',
    ]);
    expect(errors).toEqual([]);
  });

  test('columns without rows show the header alone, at the top of the area', async () => {
    const page = await openGrid();
    await showColumns(page, ['id', 'name'], []);
    expect(await page.$$eval('.grid-header-cell', (cells) => cells.map((cell) => cell.textContent))).toEqual([
      'id',
      'name',
    ]);
    expect(await page.locator('.grid-row').count()).toBe(0);
    const header = await page.locator('.grid-header').boundingBox();
    expect(header).toMatchObject({ y: GRID_TOP, height: HEADER_HEIGHT });
    expect(await page.locator('.grid-body').evaluate((body) => body.getBoundingClientRect().height)).toBe(0);
  });

  test('a statement without a result set leaves an empty white area filling the rest of the window', async () => {
    const page = await openGrid();
    await show(page, '{"error":null,"cut":false,"command":"CREATE TABLE"}');
    expect(await area(page)).toMatchObject({ top: GRID_TOP, bottom: WINDOW.height, width: WINDOW.width, children: 0 });
    const look = await page.evaluate(() => {
      const element = document.querySelector('.results-grid') as HTMLElement;
      const style = getComputedStyle(element);
      return {
        background: style.backgroundColor,
        padding: style.padding,
        borders: [style.borderTopWidth, style.borderBottomWidth, style.borderLeftWidth, style.borderRightWidth],
        hit: document.elementFromPoint(640, 500) === element,
      };
    });
    expect(look).toEqual({
      background: 'rgb(255, 255, 255)',
      padding: '0px',
      borders: ['0px', '0px', '0px', '0px'],
      hit: true,
    });
  });

  test('a text with line breaks and tabs stays on one line; a long text ends in an ellipsis', async () => {
    const page = await openGrid();
    await showColumns(page, ['note', 'long'], [['first line\nsecond\r\nthird\tfourth', longText('overflowing')]]);
    const cells = await page.$$eval('.grid-row[aria-rowindex="2"] .grid-cell', (elements) =>
      elements.map((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        const style = getComputedStyle(cell);
        return {
          text: cell.textContent,
          height: cell.getBoundingClientRect().height,
          lines: new Set(Array.from(range.getClientRects(), (rect) => rect.top)).size,
          cut: cell.scrollWidth > cell.clientWidth,
          overflow: style.overflowX,
          textOverflow: style.textOverflow,
        };
      }),
    );
    expect(cells[0]).toEqual({
      text: 'first line second third fourth',
      height: ROW_HEIGHT,
      lines: 1,
      cut: false,
      overflow: 'hidden',
      textOverflow: 'ellipsis',
    });
    expect(cells[1]).toMatchObject({ height: ROW_HEIGHT, lines: 1, cut: true, overflow: 'hidden', textOverflow: 'ellipsis' });
  });
});

describe('initial widths', () => {
  test.each([
    { name: 'tiny texts: all at the minimum', note: 'note', text: 'ok', widest: null },
    {
      name: 'one wider text: all as wide as it',
      note: 'note',
      text: 'Delivered to the neighbour across the road',
      widest: '.grid-row .grid-cell:nth-child(3)',
    },
    {
      name: 'a wider header: all as wide as it',
      note: 'a header that is wider than any of its values',
      text: 'ok',
      widest: '.grid-header-cell:nth-child(3) .grid-cell-text',
    },
  ])('three short columns, $name, sit at the left', async ({ note, text, widest }) => {
    const page = await openGrid();
    await showColumns(page, ['id', 'city', note], [['1', 'Oslo', text], ['2', 'Bergen', 'no']]);
    const widths = await headerWidths(page);
    // What the widest cell needs: its text, 16 px of padding and the line.
    const needed = await page.evaluate((selector) => {
      if (!selector) return 0;
      const range = document.createRange();
      range.selectNodeContents(document.querySelector(selector) as Node);
      return range.getBoundingClientRect().width + 17;
    }, widest);
    if (widest) expect(needed).toBeGreaterThan(170);
    // Rounded up to whole pixels, never down.
    const expected = Math.max(150, Math.ceil(needed));
    expect(widths).toEqual(Array(3).fill(expected));

    // The rest of the area stays empty and white.
    const table = await page.locator('.grid-table').boundingBox();
    expect(table?.width).toBeCloseTo(3 * expected, 0);
    const rightOfTable = await page.evaluate(
      (x) => document.elementFromPoint(x, 170)?.className,
      Math.ceil(3 * expected) + 20,
    );
    expect(rightOfTable).toBe('results-grid');
    expect((await area(page)).scrollWidth).toBe(WINDOW.width);
  });

  test('wide columns share the visible width and follow the window size', async () => {
    const page = await openGrid();
    await showColumns(page, ['a', 'b', 'c'], [[longText('alpha'), 'b', 'c']]);
    for (const width of await headerWidths(page)) expect(width).toBeCloseTo(WINDOW.width / 3, 1);
    await page.setViewportSize({ width: 600, height: 700 });
    await nextFrame(page);
    expect(await headerWidths(page)).toEqual(Array(3).fill(200));
  });

  test('ten columns in a 900 px area are 150 px each and the table scrolls sideways', async () => {
    const page = await openGrid({ width: 900, height: 700 });
    const columns = Array.from({ length: 10 }, (_, i) => `column_${i}`);
    await showColumns(page, columns, [columns.map((name) => longText(name))]);
    expect(await headerWidths(page)).toEqual(Array(10).fill(150));
    const body = await page.$$eval('.grid-row .grid-cell', (cells) => cells.map((cell) => cell.getBoundingClientRect().width));
    expect(body).toEqual(Array(10).fill(150));
    await scrollArea(page, { left: 10_000 });
    expect(await area(page)).toMatchObject({ clientWidth: 900, scrollWidth: 1500, scrollLeft: 600 });
  });
});

describe('look', () => {
  test('header, zebra lines, cell lines and type', async () => {
    const page = await openGrid();
    await showColumns(
      page,
      ['id', 'name', 'city'],
      Array.from({ length: 5 }, (_, i) => [i, `name ${i}`, 'Oslo']),
    );
    const look = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector) as Element);
      const all = (selector: string) => Array.from(document.querySelectorAll(selector));
      const header = style('.grid-header');
      const headerCell = style('.grid-header-cell');
      const cell = style('.grid-cell');
      return {
        header: {
          background: header.backgroundColor,
          top: `${header.borderTopWidth} ${header.borderTopStyle} ${header.borderTopColor}`,
          bottom: `${header.borderBottomWidth} ${header.borderBottomStyle} ${header.borderBottomColor}`,
          height: document.querySelector('.grid-header')?.getBoundingClientRect().height,
          weight: headerCell.fontWeight,
          align: headerCell.textAlign,
          padding: headerCell.padding,
          selectable: headerCell.userSelect,
          cellLines: all('.grid-header-cell').map((element) => getComputedStyle(element).borderRightWidth),
        },
        rows: all('.grid-row').map((row) => [
          getComputedStyle(row).backgroundColor,
          row.getBoundingClientRect().height,
        ]),
        cells: all('.grid-row[aria-rowindex="2"] .grid-cell').map((element) => {
          const own = getComputedStyle(element);
          return `${own.borderRightWidth} ${own.borderRightStyle} ${own.borderRightColor}`;
        }),
        type: {
          size: cell.fontSize,
          line: cell.lineHeight,
          color: cell.color,
          padding: cell.padding,
          weight: cell.fontWeight,
          headerColor: headerCell.color,
          headerSize: headerCell.fontSize,
          headerLine: headerCell.lineHeight,
        },
        table: style('.grid-table').backgroundColor,
      };
    });
    const white = 'rgb(255, 255, 255)';
    const zebra = 'rgb(245, 245, 245)';
    const line = '1px solid rgb(222, 222, 222)';
    expect(look).toEqual({
      header: {
        background: 'rgb(247, 247, 247)',
        top: line,
        bottom: line,
        height: HEADER_HEIGHT,
        weight: '500',
        align: 'left',
        padding: '4px 8px',
        selectable: 'none',
        cellLines: ['0px', '0px', '0px'],
      },
      rows: [
        [white, 24],
        [zebra, 24],
        [white, 24],
        [zebra, 24],
        [white, 24],
      ],
      cells: [line, line, '0px solid rgb(222, 222, 222)'],
      type: {
        size: '12px',
        line: '16px',
        color: 'rgb(39, 39, 39)',
        padding: '4px 8px',
        weight: '400',
        headerColor: 'rgb(39, 39, 39)',
        headerSize: '12px',
        headerLine: '16px',
      },
      table: white,
    });
  });

  test('every header cell, the last included, has a 1 px handle along its whole right edge', async () => {
    const page = await openGrid();
    await showColumns(page, ['id', 'name', 'city'], [[1, 'a', 'b']]);
    const handles = await page.$$eval('.grid-header-cell', (cells) =>
      cells.map((cell) => {
        const handle = cell.querySelector('.grid-resize-handle') as HTMLElement;
        const own = cell.getBoundingClientRect();
        const drawn = handle.getBoundingClientRect();
        const style = getComputedStyle(handle);
        return {
          width: drawn.width,
          atRightEdge: drawn.right === own.right,
          fullHeight: drawn.top === own.top && drawn.bottom === own.bottom,
          colour: style.backgroundColor,
          cursor: style.cursor,
        };
      }),
    );
    const handle = { width: 1, atRightEdge: true, fullHeight: true, colour: 'rgb(222, 222, 222)', cursor: 'col-resize' };
    expect(handles).toEqual([handle, handle, handle]);
  });

  test('the header stays at the top when rows scroll and moves sideways with the table', async () => {
    const page = await openGrid({ width: 900, height: 700 });
    const columns = Array.from({ length: 10 }, (_, i) => `column_${i}`);
    await showColumns(page, columns, Array.from({ length: 300 }, (_, row) => columns.map((name) => `${name} ${row}`)));
    await scrollArea(page, { top: 2400, left: 300 });
    const seen = await page.evaluate(() => {
      const header = document.querySelector('.grid-header') as HTMLElement;
      const first = document.querySelector('.grid-header-cell') as HTMLElement;
      const covering = document.elementFromPoint(400, 130);
      return {
        headerTop: header.getBoundingClientRect().top,
        firstLeft: first.getBoundingClientRect().left,
        onTop: covering?.closest('.grid-header') === header,
      };
    });
    expect(seen).toEqual({ headerTop: GRID_TOP, firstLeft: -300, onTop: true });
    // The row at 2400 px begins right under the header, its cells under their headers.
    const row = await page.locator('.grid-row[aria-rowindex="102"]').boundingBox();
    expect(row?.y).toBe(GRID_TOP + HEADER_HEIGHT);
    expect(row?.x).toBe(-300);
    expect(await rowTexts(page, 100)).toEqual(columns.map((name) => `${name} 100`));
  });
});

describe('dragging a handle', () => {
  const threeWide = async (page: Page) => {
    await showColumns(page, ['a', 'b', 'c'], [[longText('alpha'), longText('beta'), longText('gamma')]]);
  };

  test('the right edge follows the pointer; the other columns share what is left', async () => {
    const page = await openGrid();
    await threeWide(page);
    await dragTo(page, 0, 300);
    expect(await headerWidths(page)).toEqual([300, 490, 490]);
    // The next drag starts from the widths the last one left.
    await dragTo(page, 1, 700);
    expect(await headerWidths(page)).toEqual([300, 400, 580]);
    const body = await page.$$eval('.grid-row .grid-cell', (cells) => cells.map((cell) => cell.getBoundingClientRect().width));
    expect(body).toEqual([300, 400, 580]);
  });

  test('leftwards past the column start it stops at 150 px', async () => {
    const page = await openGrid();
    await threeWide(page);
    const { left } = await columnRect(page, 1);
    await dragTo(page, 1, left - 200);
    expect((await headerWidths(page))[1]).toBe(150);
  });

  test('rightwards beyond the window it widens without limit, released outside', async () => {
    const page = await openGrid();
    await threeWide(page);
    const { y } = await startDrag(page, 0, WINDOW.width + 1500);
    await page.mouse.up();
    // The drag has ended: moving back changes nothing.
    await page.mouse.move(200, y, { steps: 3 });
    expect(await headerWidths(page)).toEqual([WINDOW.width + 1500, 150, 150]);
    expect((await area(page)).scrollWidth).toBe(WINDOW.width + 1500 + 300);
  });

  test('while scrolled sideways the right edge still follows the pointer', async () => {
    const page = await openGrid({ width: 900, height: 700 });
    const columns = Array.from({ length: 10 }, (_, i) => `column_${i}`);
    await showColumns(page, columns, [columns.map((name) => longText(name))]);
    await scrollArea(page, { left: 300 });
    // Column 4 spans 600..750 in the table, so 300..450 in the window.
    await dragTo(page, 4, 700);
    expect(await columnRect(page, 4)).toEqual({ left: 300, right: 700, width: 400 });
    await dragTo(page, 4, 360);
    expect(await columnRect(page, 4)).toEqual({ left: 300, right: 450, width: 150 });
  });

  test('any button starts a drag and a release anywhere ends it', async () => {
    const page = await openGrid();
    await threeWide(page);
    const { y, button } = await startDrag(page, 0, 350, 'right');
    expect((await headerWidths(page))[0]).toBe(350);
    // Released over the block above the grid.
    await page.mouse.move(500, 40);
    await page.mouse.up({ button });
    await page.mouse.move(800, y, { steps: 3 });
    expect((await headerWidths(page))[0]).toBe(500);
    expect(errors).toEqual([]);
  });

  test('during a drag nothing in the table can be selected and the pointer is the resize pointer', async () => {
    const page = await openGrid();
    await showColumns(
      page,
      ['id', 'name', 'city'],
      Array.from({ length: 6 }, (_, i) => [i, `name ${i}`, `city ${i}`]),
    );
    const selected = () => page.evaluate(() => window.getSelection()?.toString() ?? '');
    const tableState = () =>
      page.evaluate(() => {
        const cell = document.querySelector('.grid-row[aria-rowindex="4"] .grid-cell') as HTMLElement;
        const body = document.querySelector('.grid-body') as HTMLElement;
        return {
          cellCursor: getComputedStyle(cell).cursor,
          bodyCursor: getComputedStyle(body).cursor,
          bodySelect: getComputedStyle(body).userSelect,
        };
      });

    // Outside a drag, body text is selected by dragging over it.
    const from = await page.locator('.grid-row[aria-rowindex="2"] .grid-cell').nth(0).boundingBox();
    const to = await page.locator('.grid-row[aria-rowindex="5"] .grid-cell').nth(2).boundingBox();
    if (!from || !to) throw new Error('no cells');
    await page.mouse.move(from.x + 4, from.y + 12);
    await page.mouse.down();
    await page.mouse.move(to.x + 30, to.y + 12, { steps: 5 });
    await page.mouse.up();
    expect(await selected()).toContain('name 1');
    await page.evaluate(() => window.getSelection()?.removeAllRanges());
    expect(await tableState()).toMatchObject({ bodySelect: 'text' });

    // From a handle, across the body, the same movement selects nothing.
    await startDrag(page, 0, 300);
    await page.mouse.move(to.x + 30, to.y + 12, { steps: 5 });
    expect(await selected()).toBe('');
    expect(await tableState()).toEqual({ cellCursor: 'col-resize', bodyCursor: 'col-resize', bodySelect: 'none' });
    await page.mouse.up();
    expect(await selected()).toBe('');
    expect(await tableState()).toMatchObject({ bodySelect: 'text' });
    expect((await tableState()).cellCursor).not.toBe('col-resize');
  });

  test.each([
    { name: 'the same document again', next: (text: string) => text },
    { name: 'other rows under the same names', next: () => documentText(['a', 'b', 'c'], [['x', 'y', 'z']]) },
  ])('a new result, $name, makes dragged columns flexible again', async ({ next }) => {
    const page = await openGrid();
    const text = documentText(['a', 'b', 'c'], [['short', 'text', 'here']]);
    await show(page, text);
    const initial = await headerWidths(page);
    await dragTo(page, 1, 700);
    expect(await headerWidths(page)).not.toEqual(initial);
    await show(page, next(text));
    expect(await headerWidths(page)).toEqual([150, 150, 150]);
    expect(initial).toEqual([150, 150, 150]);
    // And the next drag works from there.
    await dragTo(page, 0, 200);
    expect(await headerWidths(page)).toEqual([200, 150, 150]);
  });
});

describe('a large result', () => {
  test('100,000 rows of 12 columns draw only the rows in view, down to the last', async () => {
    const page = await openGrid();
    await page.evaluate(() => window.__grid.showWide(100_000));
    await page.locator('.grid-row').first().waitFor();
    const drawnRows = () => page.locator('.grid-row').count();
    expect(await drawnRows()).toBeLessThan(100);
    expect(await headerWidths(page)).toHaveLength(12);
    expect(await rowTexts(page, 0)).toEqual([
      '1',
      '9007199254740993',
      'Customer 1',
      'customer.1@example.com',
      'false',
      '0',
      '2021-01-01 00:00:00.000+00',
      'NULL',
      '0',
      'call before delivery',
      '12345678901234567890',
      'pending',
    ]);

    await scrollArea(page, { top: 10_000_000 });
    const last = page.locator('.grid-row[aria-rowindex="100001"]');
    await last.waitFor();
    const [box, view] = await Promise.all([last.boundingBox(), page.locator('.results-grid').boundingBox()]);
    if (!box || !view) throw new Error('the last row or the area has no box');
    expect(box.y + box.height).toBe(view.y + view.height);
    expect(box.y).toBeGreaterThanOrEqual(view.y + HEADER_HEIGHT);
    const lastTexts = await rowTexts(page, 99_999);
    expect(lastTexts[0]).toBe('100000');
    expect(lastTexts[10]).toBe((12_345_678_901_234_567_890n + 99_999n).toString());
    expect(await drawnRows()).toBeLessThan(100);
    expect(errors).toEqual([]);
  });
});

describe('with the columns\' types named by the worker', () => {
  // The worker's forms of these values; the types are PostgreSQL's type ids.
  const head = JSON.stringify({
    columns: ['invoice_id', 'total', 'day', 'at', 'clock', 'note'],
    bigints: [],
    types: [23, 1700, 1082, 1114, 1083, 25],
  });
  const totals = ['0.99', '1.98', '1.99', '10.91', '11.94', '18.86', '2.98', '21.86', 'NaN', null];
  const batch = JSON.stringify({
    count: totals.length,
    values: [
      totals.map((_, index) => index + 1),
      totals,
      totals.map(() => '2024-01-01T00:00:00Z'),
      totals.map(() => '2024-01-01T12:34:56Z'),
      totals.map(() => '0000-01-01T12:34:56Z'),
      totals.map(() => '2024-01-01T00:00:00Z'),
    ],
  });
  const end = '{"error":null,"cut":false,"command":null}';

  test('dates and times show as the server writes them; a text that looks like one stays as it is', async () => {
    const page = await openGrid();
    await show(page, [head, batch, end].join('\n'));
    expect(await rowTexts(page, 0)).toEqual(['1', '0.99', '2024-01-01', '2024-01-01 12:34:56', '12:34:56', '2024-01-01T00:00:00Z']);
    expect(errors).toEqual([]);
  });

  test('a click on a numeric column sorts by value, NaN above every number, NULL last', async () => {
    const page = await openGrid();
    await show(page, [head, batch, end].join('\n'));
    const column = async () => {
      const texts: string[] = [];
      for (let row = 0; row < totals.length; row += 1) texts.push((await rowTexts(page, row))[1] ?? '');
      return texts;
    };
    await page.locator('.grid-header-cell').nth(1).click();
    expect(await column()).toEqual(['0.99', '1.98', '1.99', '2.98', '10.91', '11.94', '18.86', '21.86', 'NaN', 'NULL']);
    await page.locator('.grid-header-cell').nth(1).click();
    expect(await column()).toEqual(['NaN', '21.86', '18.86', '11.94', '10.91', '2.98', '1.99', '1.98', '0.99', 'NULL']);
  });
});

describe('rows arriving into a sorted grid', () => {
  test('each batch is merged into the order: the sorted column is read for the new rows, not for the whole result', async () => {
    const page = await openGrid();
    const batchLine = (from: number, count: number) =>
      JSON.stringify({
        count,
        values: [Array.from({ length: count }, (_, i) => ((from + i) * 7919) % 100_003), Array.from({ length: count }, (_, i) => `row ${from + i}`)],
      });
    await show(page, ['{"columns":["n","name"],"bigints":[]}', batchLine(0, 1000)].join('\n'));
    await page.locator('.grid-header-cell').nth(0).click();
    await page.evaluate(() => window.__grid.takeReads());
    const BATCH = 2000;
    for (let from = 1000; from < 30_000; from += BATCH) {
      await page.evaluate((line) => window.__grid.append(line), batchLine(from, BATCH));
      const [sortedColumn = 0] = await page.evaluate(() => window.__grid.takeReads());
      // The new rows for the sort and for the columns' widths, and the rows in view;
      // sorting the whole again would read every row, thousands more.
      expect(sortedColumn).toBeLessThan(2 * BATCH + 200);
    }
    await page.evaluate((line) => window.__grid.append(line), '{"error":null,"cut":false,"command":null}');
    const firsts = [0, 1, 2].map((row) => rowTexts(page, row));
    const shown = (await Promise.all(firsts)).map((texts) => Number(texts[0]));
    expect(shown).toEqual([...shown].sort((a, b) => a - b));
    expect(shown[0]).toBe(0);
    expect(errors).toEqual([]);
  });
});

describe('a value of megabytes', () => {
  test('shows its start and its size in one row, and the grid stays one line per row', async () => {
    const page = await openGrid();
    await page.evaluate((length) => {
      const lines = [
        '{"columns":["id","repeat"],"bigints":[]}',
        JSON.stringify({ count: 2, values: [[1, 2], ['x'.repeat(length), 'short']] }),
        '{"error":null,"cut":false,"command":null}',
      ];
      window.__grid.show(lines.join('\n'));
    }, 10 * 1024 * 1024);
    await nextFrame(page);
    const cell = page.locator('.grid-row[aria-rowindex="2"] .grid-cell').nth(1);
    const seen = await cell.evaluate((element) => {
      const start = element.querySelector('.grid-cell-start') as HTMLElement;
      const size = element.querySelector('.grid-cell-size') as HTMLElement;
      const box = element.getBoundingClientRect();
      const sizeBox = size.getBoundingClientRect();
      return {
        startLength: start.textContent?.length,
        size: size.textContent,
        height: box.height,
        sizeInside: sizeBox.right <= box.right && sizeBox.left >= box.left,
      };
    });
    expect(seen).toEqual({ startLength: 3000, size: '… 10 MB', height: ROW_HEIGHT, sizeInside: true });
    expect(await rowTexts(page, 1)).toEqual(['2', 'short']);
    expect(errors).toEqual([]);
  });
});

describe('five million rows', () => {
  const ROWS = 5_000_000;

  // The rows wholly in view below the header: their indexes and the first one's text.
  function rowsInView(page: Page) {
    return page.evaluate(() => {
      const area = (document.querySelector('.results-grid') as HTMLElement).getBoundingClientRect();
      const header = (document.querySelector('.grid-header') as HTMLElement).getBoundingClientRect();
      const rows = Array.from(document.querySelectorAll('.grid-row'))
        .map((row) => ({ index: Number(row.getAttribute('aria-rowindex')) - 2, box: row.getBoundingClientRect(), text: row.textContent }))
        .filter(({ box }) => box.top >= header.bottom - 0.5 && box.bottom <= area.bottom + 0.5)
        .sort((a, b) => a.index - b.index);
      return { indexes: rows.map((row) => row.index), tops: rows.map((row) => row.box.top), first: rows[0]?.text ?? '' };
    });
  }

  async function press(page: Page, key: string) {
    await page.keyboard.press(key);
    await nextFrame(page);
  }

  test('every row is reachable by scrolling and by keys, each where its neighbours are', async () => {
    const page = await openGrid();
    await page.evaluate((rows) => window.__grid.showSynthetic(rows, 3), ROWS);
    await page.locator('.grid-row').first().waitFor();
    const { scrollHeight } = await page.evaluate(() => {
      const element = document.querySelector('.results-grid') as HTMLElement;
      return { scrollHeight: element.scrollHeight };
    });
    // Within what an engine lays out, though the rows are 120 million pixels.
    expect(scrollHeight).toBeLessThan(16_000_000);

    // Consecutive rows, one under the other, with the texts of their own rows.
    const consistent = async () => {
      const seen = await rowsInView(page);
      expect(seen.indexes.length).toBeGreaterThan(20);
      seen.indexes.forEach((index, i) => expect(index).toBe((seen.indexes[0] as number) + i));
      seen.tops.forEach((top, i) => expect(top).toBeCloseTo((seen.tops[0] as number) + i * ROW_HEIGHT, 3));
      expect(seen.first).toBe(`row ${seen.indexes[0]}, column 0row ${seen.indexes[0]}, column 1row ${seen.indexes[0]}, column 2`);
      return seen;
    };

    // The scroll bar's whole range: the start, the middle, the end.
    await scrollArea(page, { top: 0 });
    expect((await consistent()).indexes[0]).toBe(0);
    await scrollArea(page, { top: scrollHeight / 2 });
    const middle = (await consistent()).indexes[0] as number;
    expect(Math.abs(middle - ROWS / 2)).toBeLessThan(1000);
    await scrollArea(page, { top: scrollHeight });
    const last = await consistent();
    expect(last.indexes.at(-1)).toBe(ROWS - 1);
    const areaBottom = (await area(page)).bottom;
    expect((last.tops.at(-1) as number) + ROW_HEIGHT).toBeCloseTo(areaBottom, 0);

    // Keys on the area: Home, Page Down without a gap, arrows a row at a time, End.
    await page.locator('.results-grid').focus();
    await press(page, 'Home');
    expect((await consistent()).indexes[0]).toBe(0);
    await scrollArea(page, { top: Math.round(scrollHeight * 0.3) });
    let before = await consistent();
    for (let i = 0; i < 3; i += 1) {
      await press(page, 'PageDown');
      const after = await consistent();
      // The row after one page's last is whole on the next: nothing skipped.
      expect(after.indexes[0]).toBeGreaterThan(before.indexes[0] as number);
      expect(after.indexes[0]).toBeLessThanOrEqual((before.indexes.at(-1) as number) + 1);
      before = after;
    }
    for (let i = 0; i < 3; i += 1) {
      await press(page, 'ArrowDown');
      const after = await consistent();
      expect((after.indexes[0] as number) - (before.indexes[0] as number)).toBeGreaterThanOrEqual(0);
      expect((after.indexes[0] as number) - (before.indexes[0] as number)).toBeLessThanOrEqual(2);
      before = after;
    }
    await press(page, 'End');
    expect((await consistent()).indexes.at(-1)).toBe(ROWS - 1);

    // A selection's keys reach the last row and each row before it.
    await press(page, 'Home');
    await page.locator('.grid-row[aria-rowindex="2"] .grid-cell').first().click();
    await press(page, 'End');
    const focused = () =>
      page.evaluate(() => {
        const cell = document.querySelector('.grid-cell--focus') as HTMLElement | null;
        const area = (document.querySelector('.results-grid') as HTMLElement).getBoundingClientRect();
        const header = (document.querySelector('.grid-header') as HTMLElement).getBoundingClientRect();
        const box = cell?.getBoundingClientRect();
        return {
          row: Number(cell?.parentElement?.getAttribute('aria-rowindex')) - 2,
          inView: box !== undefined && box.top >= header.bottom - 0.5 && box.bottom <= area.bottom + 0.5,
        };
      });
    expect(await focused()).toEqual({ row: ROWS - 1, inView: true });
    await press(page, 'ArrowUp');
    expect(await focused()).toEqual({ row: ROWS - 2, inView: true });
    for (let i = 0; i < 5; i += 1) await press(page, 'PageUp');
    const paged = await focused();
    expect(paged.inView).toBe(true);
    expect(paged.row).toBeLessThan(ROWS - 100);
    await press(page, 'Home');
    expect(await focused()).toEqual({ row: 0, inView: true });
    expect(errors).toEqual([]);
  });
});
