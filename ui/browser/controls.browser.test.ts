// The shared controls in a real engine: computed theme values, layout, and the
// pointer and keyboard behaviour of the popups (harness fixtures controls*.tsx).
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, test } from 'vitest';

import { launchChromium, openFixture, WINDOW, type OpenedPage } from './support/browser';

let browser: Browser;
// One page per fixture, loaded afresh for every test: cheaper than a new page.
const pages = new Map<string, OpenedPage>();

beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

async function open(fixture: string): Promise<OpenedPage> {
  let opened = pages.get(fixture);
  if (opened) {
    opened.errors.length = 0;
    await opened.page.reload();
  } else {
    opened = await openFixture(browser, inject('harnessUrl'), fixture);
    pages.set(fixture, opened);
  }
  await opened.page.locator('#root > *').first().waitFor();
  return opened;
}

// Colour changes, slides and zooms run to their end before anything is measured.
async function settle(page: Page): Promise<void> {
  await page.evaluate(() =>
    Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => undefined))),
  );
}

// The list moves its highlight in a task of its own after each key, as a user
// never types faster than that: let it run before the next key.
async function pressKey(page: Page, key: string): Promise<void> {
  await page.keyboard.press(key);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
}

function css(locator: Locator, names: readonly string[], pseudo?: string): Promise<Record<string, string>> {
  return locator.evaluate(
    (element, { names, pseudo }) => {
      const style = getComputedStyle(element, pseudo);
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)]));
    },
    { names, pseudo: pseudo ?? null },
  );
}

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

function box(locator: Locator): Promise<Box> {
  return locator.evaluate((element) => {
    const { left, top, right, bottom, width, height } = element.getBoundingClientRect();
    return { left, top, right, bottom, width, height };
  });
}

// What an owner wrote into its <output> log.
async function logged(page: Page, id: string): Promise<unknown[]> {
  return JSON.parse((await page.locator(`#${id}`).textContent()) ?? 'null') as unknown[];
}

async function center(locator: Locator): Promise<{ x: number; y: number }> {
  const { left, top, width, height } = await box(locator);
  return { x: left + width / 2, y: top + height / 2 };
}

function isFocused(locator: Locator): Promise<boolean> {
  return locator.evaluate((element) => element === document.activeElement);
}

const PRIMARY = 'rgb(55, 116, 222)';
const FOREGROUND = 'rgb(39, 39, 39)';
const MACOS_BORDER = 'rgb(229, 229, 228)';
const BORDER = 'rgb(229, 229, 229)';
const DESTRUCTIVE = 'rgb(239, 68, 68)';
const WHITE = 'rgb(255, 255, 255)';
const TRANSPARENT = 'rgba(0, 0, 0, 0)';
const SHADOW_SM = 'rgba(0, 0, 0, 0.05) 0px 1px 2px 0px';
const SHADOW_MD = 'rgba(0, 0, 0, 0.1) 0px 4px 6px -1px, rgba(0, 0, 0, 0.1) 0px 2px 4px -2px';
const SHADOW_LG = 'rgba(0, 0, 0, 0.1) 0px 10px 15px -3px, rgba(0, 0, 0, 0.1) 0px 4px 6px -4px';

describe('button', () => {
  const base = {
    height: '28px',
    'font-size': '12px',
    'font-weight': '500',
    'white-space': 'nowrap',
    cursor: 'default',
    'background-color': TRANSPARENT,
    'border-top-left-radius': '6px',
  };
  const framed = {
    'border-left-width': '1px',
    'border-right-width': '1px',
    'border-left-color': MACOS_BORDER,
    'padding-left': '12px',
    'padding-right': '12px',
  };

  test.each([
    ['default', { ...framed, color: FOREGROUND, 'box-shadow': SHADOW_SM }],
    ['primary', { ...framed, color: PRIMARY, 'box-shadow': 'none' }],
    ['titleBar', { ...framed, color: FOREGROUND, 'box-shadow': 'none' }],
    [
      'link',
      { 'border-left-width': '0px', 'border-right-width': '0px', 'padding-left': '0px', 'padding-right': '0px', color: PRIMARY, 'box-shadow': 'none' },
    ],
  ])('the %s variant draws its text, border, padding and shadow', async (variant, own) => {
    const { page, errors } = await open('controls');
    const expected = { ...base, ...own };
    expect(await css(page.locator(`#button-${variant}`), Object.keys(expected))).toEqual(expected);
    expect(errors).toEqual([]);
  });

  test('a screen’s own class wins over the base look and keeps the rest', async () => {
    const { page } = await open('controls');
    const button = page.locator('#button-screen');
    expect(await css(button, ['height', 'padding-left', 'font-size', 'border-left-color'])).toEqual({
      height: '40px',
      'padding-left': '20px',
      'font-size': '12px',
      'border-left-color': MACOS_BORDER,
    });
  });

  test.each([
    ['default', 'background-color', 'rgb(240, 240, 240)', TRANSPARENT],
    ['primary', 'background-color', 'rgb(240, 240, 240)', TRANSPARENT],
    ['titleBar', 'background-color', 'rgb(211, 211, 210)', TRANSPARENT],
    ['link', 'opacity', '0.7', '1'],
  ])('a held %s button shows %s %s and goes back on release', async (variant, property, held, released) => {
    const { page } = await open('controls');
    const button = page.locator(`#button-${variant}`);
    const { x, y } = await center(button);
    await page.mouse.move(x, y);
    await page.mouse.down();
    let whileHeld: string | undefined;
    try {
      await settle(page);
      whileHeld = (await css(button, [property]))[property];
    } finally {
      await page.mouse.up();
    }
    expect(whileHeld).toBe(held);
    await settle(page);
    expect((await css(button, [property]))[property]).toBe(released);
  });

  test('a link fills its container and centres its text with the external-link icon after it', async () => {
    const { page } = await open('controls');
    const link = page.locator('#button-link');
    const layout = await link.evaluate((element) => {
      const text = document.createRange();
      text.selectNodeContents(element.firstChild as Node);
      const icon = element.lastElementChild as SVGElement;
      const own = element.getBoundingClientRect();
      const words = text.getBoundingClientRect();
      const mark = icon.getBoundingClientRect();
      return {
        text: element.textContent,
        iconIsLast: icon.tagName === 'svg' && element.firstChild?.nodeType === Node.TEXT_NODE,
        width: own.width,
        iconSize: [mark.width, mark.height],
        gap: mark.left - words.right,
        iconTop: mark.top - own.top,
        spaceLeft: words.left - own.left,
        spaceRight: own.right - mark.right,
      };
    });
    const container = await box(page.locator('#link-box'));
    expect(layout).toMatchObject({ text: 'Get a key', iconIsLast: true, width: container.width, iconSize: [16, 16], gap: 4 });
    // Centred in the 28 px row would be 6 px down; the icon sits 1 px higher.
    expect(layout.iconTop).toBe(5);
    expect(Math.abs(layout.spaceLeft - layout.spaceRight)).toBeLessThanOrEqual(1);
  });
});

describe('text boxes', () => {
  const looks = [
    'font-size',
    'line-height',
    'color',
    'background-color',
    'border-top-width',
    'border-top-color',
    'border-top-left-radius',
    'padding-top',
    'padding-left',
    'box-shadow',
    'cursor',
  ] as const;
  const shared = {
    'font-size': '14px',
    'line-height': '20px',
    color: 'rgb(31, 41, 55)',
    'background-color': WHITE,
    'border-top-width': '1px',
    'border-top-color': BORDER,
    'border-top-left-radius': '6px',
    'padding-top': '8px',
    'padding-left': '8px',
    'box-shadow': SHADOW_SM,
    cursor: 'text',
  };

  test.each([
    ['input', 38],
    ['textarea', 160],
  ])('the %s fills its container, is %i px high and cannot be resized', async (id, height) => {
    const { page, errors } = await open('controls');
    const element = page.locator(`#${id}`);
    expect(await css(element, [...looks, 'resize'])).toEqual({ ...shared, resize: 'none' });
    const own = await box(element);
    expect([own.width, own.height]).toEqual([320, height]);
    expect(errors).toEqual([]);
  });

  test('the placeholder is drawn in #9CA3AF', async () => {
    const { page } = await open('controls');
    expect(await css(page.locator('#input'), ['color', 'opacity'], '::placeholder')).toEqual({
      color: 'rgb(156, 163, 175)',
      opacity: '1',
    });
  });
});

describe('switch', () => {
  async function look(page: Page, id: string) {
    const track = page.locator(`#${id}`);
    const thumb = track.locator('span');
    const [trackBox, thumbBox] = await Promise.all([box(track), box(thumb)]);
    return {
      checked: await track.getAttribute('aria-checked'),
      track: await css(track, ['background-color']),
      thumbOffset: [thumbBox.left - trackBox.left, thumbBox.top - trackBox.top],
    };
  }

  test('draws a 36 × 20 pill with a 2 px clear border and a 16 × 16 white thumb', async () => {
    const { page, errors } = await open('controls');
    const track = page.locator('#switch-takes');
    const thumb = track.locator('span');
    expect(await css(track, ['border-top-width', 'border-top-color', 'border-top-left-radius', 'box-shadow', 'cursor'])).toEqual({
      'border-top-width': '2px',
      'border-top-color': TRANSPARENT,
      'border-top-left-radius': '9999px',
      'box-shadow': SHADOW_SM,
      cursor: 'default',
    });
    expect(await css(thumb, ['background-color', 'box-shadow', 'border-top-left-radius'])).toEqual({
      'background-color': WHITE,
      'box-shadow': SHADOW_LG,
      'border-top-left-radius': '9999px',
    });
    const [trackBox, thumbBox] = await Promise.all([box(track), box(thumb)]);
    expect([trackBox.width, trackBox.height, thumbBox.width, thumbBox.height]).toEqual([36, 20, 16, 16]);
    expect(errors).toEqual([]);
  });

  const presses: [string, (page: Page, control: Locator) => Promise<void>][] = [
    ['a pointer press', (_page, control) => control.click()],
    ['space', (_page, control) => control.press(' ')],
    ['Enter', (_page, control) => control.press('Enter')],
  ];
  const off = { checked: 'false', track: { 'background-color': BORDER }, thumbOffset: [2, 2] };
  const on = { checked: 'true', track: { 'background-color': PRIMARY }, thumbOffset: [18, 2] };

  describe.each(presses)('on %s', (_press, press) => {
    test.each([
      ['takes the state', 'switch-takes', on],
      ['ignores the state', 'switch-ignores', off],
    ])('reports “on” once, and when its owner %s shows that', async (_owner, id, shown) => {
      const { page } = await open('controls');
      expect(await look(page, id)).toEqual(off);
      await press(page, page.locator(`#${id}`));
      await settle(page);
      expect(await logged(page, `${id}-reports`)).toEqual([true]);
      expect(await look(page, id)).toEqual(shown);
    });
  });
});

describe('select', () => {
  const trigger = (page: Page, id: string) => page.locator(`#${id}`);
  const shownText = (page: Page, id: string) => page.locator(`#${id} .select-trigger__text`).textContent();
  const list = (page: Page) => page.locator('.select-content');
  const option = (page: Page, text: string) => page.getByRole('option', { name: text, exact: true });
  const highlighted = (page: Page) => page.locator('[role="option"][data-highlighted]');
  const picks = (page: Page, id: string) => logged(page, `${id}-picks`);

  async function openWithKey(page: Page, id: string, key = 'Enter') {
    await trigger(page, id).focus();
    await page.keyboard.press(key);
    await list(page).waitFor();
    await settle(page);
  }

  async function openWithPointer(page: Page, id: string) {
    await trigger(page, id).click();
    await list(page).waitFor();
    await settle(page);
  }

  async function expectClosed(page: Page, id: string) {
    await list(page).waitFor({ state: 'detached' });
    expect(await trigger(page, id).getAttribute('aria-expanded')).toBe('false');
  }

  describe('trigger', () => {
    test.each([
      ['an enabled item', 'takes', 'Apple'],
      ['a disabled item', 'disabled-value', 'Banana'],
      ['no item', 'unknown-value', ''],
      ['none', 'no-value', 'Select a fruit'],
    ])('with a value matching %s shows %j', async (_case, id, text) => {
      const { page, errors } = await open('controls-select');
      expect(await shownText(page, id)).toBe(text);
      expect(errors).toEqual([]);
    });

    test('is drawn with the theme border, the accent text and a half-strong caret, the row’s full height', async () => {
      const { page } = await open('controls-select');
      const button = trigger(page, 'takes');
      expect(
        await css(button, [
          'border-top-width',
          'border-top-color',
          'border-top-left-radius',
          'background-color',
          'padding-left',
          'padding-right',
          'font-size',
          'color',
          'cursor',
        ]),
      ).toEqual({
        'border-top-width': '1px',
        'border-top-color': BORDER,
        'border-top-left-radius': '6px',
        'background-color': TRANSPARENT,
        'padding-left': '12px',
        'padding-right': '12px',
        'font-size': '12px',
        color: PRIMARY,
        cursor: 'default',
      });
      const own = await box(button);
      const caret = button.locator('svg');
      const caretBox = await box(caret);
      expect([own.width, own.height]).toEqual([180, 32]);
      // At the right end, inside the 12 px padding and the 1 px border.
      expect([caretBox.width, caretBox.height, own.right - caretBox.right]).toEqual([16, 16, 13]);
      expect((await css(caret, ['opacity'])).opacity).toBe('0.5');
    });

    test('cuts a text too long for it with an ellipsis, on one line, before the caret', async () => {
      const { page } = await open('controls-select');
      const text = page.locator('#long-text .select-trigger__text');
      expect(await css(text, ['text-overflow', 'white-space'])).toEqual({ 'text-overflow': 'ellipsis', 'white-space': 'nowrap' });
      const sizes = await text.evaluate((element) => ({ scroll: element.scrollWidth, client: element.clientWidth }));
      expect(sizes.scroll).toBeGreaterThan(sizes.client);
      const [textBox, caretBox] = await Promise.all([box(text), box(page.locator('#long-text svg'))]);
      expect(textBox.height).toBe(18);
      expect(textBox.right).toBeLessThanOrEqual(caretBox.left);
    });
  });

  describe('opening', () => {
    test.each(['Enter', ' ', 'ArrowDown', 'ArrowUp'])('the key %j on the focused trigger opens the list without a pick', async (key) => {
      const { page } = await open('controls-select');
      await openWithKey(page, 'takes', key);
      expect(await trigger(page, 'takes').getAttribute('aria-expanded')).toBe('true');
      expect(await list(page).isVisible()).toBe(true);
      expect(await picks(page, 'takes')).toEqual([]);
      // The item of the current value takes the highlight, drawn without a focus ring.
      expect(await highlighted(page).textContent()).toBe('Apple');
      expect(await css(highlighted(page), ['background-color', 'color', 'outline-style'])).toEqual({
        'background-color': 'rgb(233, 240, 251)',
        color: 'rgb(23, 23, 23)',
        'outline-style': 'none',
      });
    });

    test('a primary press opens it; a secondary press does not', async () => {
      const { page } = await open('controls-select');
      await trigger(page, 'takes').click({ button: 'right' });
      await settle(page);
      expect(await list(page).count()).toBe(0);
      await openWithPointer(page, 'takes');
      expect(await list(page).isVisible()).toBe(true);
    });

    test.each([
      ['as wide as its trigger', 'takes', 180],
      ['at least 128 px wide', 'narrow', 128],
    ])('the list opens 4 px below the trigger, %s', async (_case, id, width) => {
      const { page, errors } = await open('controls-select');
      await openWithPointer(page, id);
      const [own, popup] = await Promise.all([box(trigger(page, id)), box(list(page))]);
      expect(popup.top - own.bottom).toBeCloseTo(4, 1);
      expect(popup.left).toBeCloseTo(own.left, 1);
      expect(popup.width).toBeCloseTo(width, 1);
      expect(errors).toEqual([]);
    });

    test('with no room below, the list opens 4 px above the trigger', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'bottom');
      const [own, popup] = await Promise.all([box(trigger(page, 'bottom')), box(list(page))]);
      expect(own.top - popup.bottom).toBeCloseTo(4, 1);
    });

    test('the list is a white, bordered, rounded panel with the medium shadow and 4 px padding', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'takes');
      expect(
        await css(list(page), ['background-color', 'border-top-width', 'border-top-color', 'border-top-left-radius', 'box-shadow', 'opacity']),
      ).toEqual({
        'background-color': WHITE,
        'border-top-width': '1px',
        'border-top-color': BORDER,
        'border-top-left-radius': '6px',
        'box-shadow': SHADOW_MD,
        opacity: '1',
      });
      expect((await css(page.locator('.select-viewport'), ['padding-top']))['padding-top']).toBe('4px');
    });

    test('a long list stops at 384 px and shows a scroll button where items are hidden', async () => {
      const { page } = await open('controls-select');
      const up = page.locator('.select-content .select-scroll:has(~ .select-viewport)');
      const down = page.locator('.select-content .select-viewport ~ .select-scroll');
      await openWithPointer(page, 'many');
      expect((await box(list(page))).height).toBe(384);
      expect([await up.count(), await down.count()]).toEqual([0, 1]);
      expect(await css(down, ['padding-top', 'padding-bottom'])).toEqual({ 'padding-top': '4px', 'padding-bottom': '4px' });
      expect(await down.locator('svg').count()).toBe(1);

      await pressKey(page, 'End');
      await expect.poll(() => highlighted(page).textContent()).toBe('Item 40');
      await expect.poll(async () => [await up.count(), await down.count()]).toEqual([1, 0]);
    });
  });

  describe('items', () => {
    test('fill the list’s width with 6/32/6/8 px padding, 4 px corners and the title-bar text colour', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'takes');
      const item = option(page, 'Blueberry');
      expect(
        await css(item, ['padding-top', 'padding-right', 'padding-bottom', 'padding-left', 'border-top-left-radius', 'font-size', 'color', 'background-color']),
      ).toEqual({
        'padding-top': '6px',
        'padding-right': '32px',
        'padding-bottom': '6px',
        'padding-left': '8px',
        'border-top-left-radius': '4px',
        'font-size': '12px',
        color: 'rgb(104, 104, 103)',
        'background-color': TRANSPARENT,
      });
      const [popup, own] = await Promise.all([box(list(page)), box(item)]);
      // 1 px border and 4 px padding on either side.
      expect(own.width).toBeCloseTo(popup.width - 10, 1);
    });

    test('the item under the pointer is highlighted in #E9F0FB with #171717 text; a disabled one is not', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'takes');
      await option(page, 'Cherry').hover();
      await settle(page);
      expect(await highlighted(page).textContent()).toBe('Cherry');
      expect(await css(option(page, 'Cherry'), ['background-color', 'color'])).toEqual({
        'background-color': 'rgb(233, 240, 251)',
        color: 'rgb(23, 23, 23)',
      });

      const banana = option(page, 'Banana');
      const { x, y } = await center(banana);
      await page.mouse.move(x, y);
      await settle(page);
      expect(await highlighted(page).count()).toBe(0);
      expect((await css(banana, ['opacity'])).opacity).toBe('0.5');
    });

    test('the current value’s item shows a 16 px accent check mark centred in a 14 px box 8 px from the list’s edge', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'takes');
      const mark = option(page, 'Apple').locator('.select-item__mark');
      const check = mark.locator('svg');
      const [popup, markBox, checkBox] = await Promise.all([box(list(page)), box(mark), box(check)]);
      expect([markBox.width, markBox.height, checkBox.width, checkBox.height]).toEqual([14, 14, 16, 16]);
      expect(popup.right - markBox.right).toBeCloseTo(8, 1);
      expect(checkBox.left + checkBox.width / 2).toBeCloseTo(markBox.left + markBox.width / 2, 1);
      expect(checkBox.top + checkBox.height / 2).toBeCloseTo(markBox.top + markBox.height / 2, 1);
      expect((await css(mark, ['color'])).color).toBe(PRIMARY);
      expect(await page.locator('[role="option"] svg').count()).toBe(1);
    });
  });

  describe('keyboard in the open list', () => {
    // Apple (value), Banana (disabled), Blueberry, Cherry, Kiwi (disabled).
    test.each([
      [['ArrowDown'], 'Blueberry'],
      [['ArrowDown', 'ArrowDown', 'ArrowDown'], 'Cherry'],
      [['End'], 'Cherry'],
      [['ArrowDown', 'ArrowUp'], 'Apple'],
      [['b'], 'Blueberry'],
      [['c'], 'Cherry'],
      [['k'], 'Apple'],
    ])('%j moves the highlight to %s, skipping disabled items', async (keys, text) => {
      const { page } = await open('controls-select');
      await openWithKey(page, 'takes');
      for (const key of keys) await pressKey(page, key);
      expect(await highlighted(page).textContent()).toBe(text);
      expect(await picks(page, 'takes')).toEqual([]);
    });

    test('Enter picks the highlighted item and closes the list', async () => {
      const { page } = await open('controls-select');
      await openWithKey(page, 'takes');
      await pressKey(page, 'ArrowDown');
      await page.keyboard.press('Enter');
      await expectClosed(page, 'takes');
      expect(await picks(page, 'takes')).toEqual(['blueberry']);
      expect(await shownText(page, 'takes')).toBe('Blueberry');
    });

    test.each<[string, (page: Page) => Promise<void>]>([
      ['Escape', (page) => page.keyboard.press('Escape')],
      ['a press outside', (page) => page.mouse.click(WINDOW.width - 100, WINDOW.height / 2)],
    ])('%s closes the list without a pick', async (_case, close) => {
      const { page } = await open('controls-select');
      await openWithKey(page, 'takes');
      await pressKey(page, 'ArrowDown');
      await close(page);
      await expectClosed(page, 'takes');
      expect(await picks(page, 'takes')).toEqual([]);
      expect(await shownText(page, 'takes')).toBe('Apple');
    });

    test('Escape hands the focus back to the trigger', async () => {
      const { page } = await open('controls-select');
      await openWithKey(page, 'takes');
      await page.keyboard.press('Escape');
      await expectClosed(page, 'takes');
      expect(await isFocused(trigger(page, 'takes'))).toBe(true);
    });
  });

  describe('typing on the closed trigger', () => {
    test.each([
      ['c', ['cherry'], 'Cherry'],
      ['b', ['blueberry'], 'Blueberry'],
      ['k', [], 'Apple'],
    ])('%j picks %j at once and leaves the list closed', async (key, picked, text) => {
      const { page } = await open('controls-select');
      await trigger(page, 'takes').focus();
      await page.keyboard.press(key);
      await settle(page);
      expect(await picks(page, 'takes')).toEqual(picked);
      expect(await shownText(page, 'takes')).toBe(text);
      expect(await list(page).count()).toBe(0);
      expect(await trigger(page, 'takes').getAttribute('aria-expanded')).toBe('false');
    });
  });

  describe('a pick', () => {
    const ways: [string, (page: Page, id: string) => Promise<void>][] = [
      [
        'by pointer',
        async (page, id) => {
          await openWithPointer(page, id);
          await option(page, 'Cherry').click();
        },
      ],
      [
        'by keyboard',
        async (page, id) => {
          await openWithKey(page, id);
          await pressKey(page, 'c');
          await page.keyboard.press('Enter');
        },
      ],
    ];

    describe.each(ways)('%s', (_way, pick) => {
      test.each([
        ['takes it', 'takes', 'Cherry', 'Cherry'],
        ['ignores it', 'ignores', 'Apple', 'Apple'],
      ])('is reported, and an owner that %s shows %s', async (_owner, id, text, checked) => {
        const { page } = await open('controls-select');
        await pick(page, id);
        await expectClosed(page, id);
        expect(await picks(page, id)).toEqual(['cherry']);
        expect(await shownText(page, id)).toBe(text);
        await openWithPointer(page, id);
        expect(await page.locator('[role="option"][data-state="checked"]').textContent()).toBe(checked);
      });
    });

    test('a press on a disabled item picks nothing and leaves the list open', async () => {
      const { page } = await open('controls-select');
      await openWithPointer(page, 'takes');
      const { x, y } = await center(option(page, 'Banana'));
      await page.mouse.click(x, y);
      await settle(page);
      expect(await list(page).isVisible()).toBe(true);
      expect(await picks(page, 'takes')).toEqual([]);
    });
  });
});

describe('side sheet', () => {
  const wishes = (page: Page, owner: string) => logged(page, `${owner}-wishes`);
  const dialog = (page: Page) => page.getByRole('dialog');

  async function openSheet(page: Page, owner: string) {
    await page.locator(`#${owner}-open`).click();
    await dialog(page).waitFor();
    await settle(page);
  }

  test('covers the window in white at 80 % and holds a full-height panel at the right edge', async () => {
    const { page, errors } = await open('controls-sheet');
    await openSheet(page, 'honours');
    const overlay = page.locator('.sheet-overlay');
    expect(await box(overlay)).toEqual({ left: 0, top: 0, right: WINDOW.width, bottom: WINDOW.height, width: WINDOW.width, height: WINDOW.height });
    expect((await css(overlay, ['background-color']))['background-color']).toBe('rgba(255, 255, 255, 0.8)');

    const panel = dialog(page);
    const own = await box(panel);
    expect([own.top, own.right, own.height]).toEqual([0, WINDOW.width, WINDOW.height]);
    expect(await css(panel, ['background-color', 'border-left-width', 'border-left-style', 'border-left-color', 'box-shadow'])).toEqual({
      'background-color': WHITE,
      'border-left-width': '1px',
      'border-left-style': 'solid',
      'border-left-color': BORDER,
      'box-shadow': SHADOW_LG,
    });
    expect(await css(page.locator('.sheet-header'), ['display', 'flex-direction', 'row-gap', 'text-align'])).toEqual({
      display: 'flex',
      'flex-direction': 'column',
      'row-gap': '8px',
      'text-align': 'left',
    });
    expect(await css(page.locator('.sheet-title'), ['font-size', 'line-height', 'font-weight', 'color'])).toEqual({
      'font-size': '18px',
      'line-height': '28px',
      'font-weight': '600',
      color: FOREGROUND,
    });
    expect(errors).toEqual([]);
  });

  const closers: [string, (page: Page) => Promise<void>][] = [
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['a primary press on the overlay', (page) => page.mouse.click(100, WINDOW.height / 2)],
  ];

  describe.each(closers)('%s', (_closer, close) => {
    test.each([
      ['honours', true],
      ['ignores', false],
    ])('reports the closed state once; an owner that %s it decides (closes: %s)', async (owner, closes) => {
      const { page } = await open('controls-sheet');
      await openSheet(page, owner);
      await close(page);
      expect(await wishes(page, owner)).toEqual([false]);
      if (closes) {
        await dialog(page).waitFor({ state: 'detached' });
      } else {
        await settle(page);
        expect(await dialog(page).isVisible()).toBe(true);
      }
    });
  });

  test.each<[string, (page: Page, x: number, y: number) => Promise<void>]>([
    ['a right-click', (page, x, y) => page.mouse.click(x, y, { button: 'right' })],
    [
      'a Control-press',
      async (page, x, y) => {
        await page.keyboard.down('Control');
        try {
          await page.mouse.click(x, y);
        } finally {
          await page.keyboard.up('Control');
        }
      },
    ],
  ])('%s on the overlay neither closes the sheet nor reaches the control under it', async (_press, press) => {
    const { page } = await open('controls-sheet');
    const behind = page.locator('#behind');
    const { x, y } = await center(behind);
    await openSheet(page, 'honours');
    await press(page, x, y);
    await settle(page);
    expect(await wishes(page, 'honours')).toEqual([]);
    expect(await dialog(page).isVisible()).toBe(true);
    expect(await behind.textContent()).toBe('Behind 0');
  });

  test('a primary press on the overlay does not reach the control under it either', async () => {
    const { page } = await open('controls-sheet');
    const behind = page.locator('#behind');
    const { x, y } = await center(behind);
    await openSheet(page, 'ignores');
    await page.mouse.click(x, y);
    await settle(page);
    expect(await wishes(page, 'ignores')).toEqual([false]);
    expect(await behind.textContent()).toBe('Behind 0');
  });

  test('Tab and Shift+Tab keep the focus inside the panel', async () => {
    const { page } = await open('controls-sheet');
    await openSheet(page, 'honours');
    const focused = () =>
      page.evaluate(() => {
        const active = document.activeElement;
        const inside = document.querySelector('[role="dialog"]')?.contains(active) ?? false;
        return `${inside ? '' : 'outside:'}${active?.getAttribute('aria-label') ?? active?.textContent ?? ''}`;
      });
    const seen = [await focused()];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      seen.push(await focused());
    }
    expect(seen).toEqual(['Host', 'Add', 'Remove', 'Host', 'Remove', 'Add']);
  });
});

describe('form fields', () => {
  const item = (page: Page, name: string) => page.locator(`#${name}-item`);
  const textBox = (page: Page, name: string) => item(page, name).locator('input');
  const label = (page: Page, name: string) => item(page, name).locator('label');
  const message = (page: Page, name: string) => item(page, name).locator('.form-message');
  const save = (page: Page) => page.getByRole('button', { name: 'Save' });
  const saved = (page: Page) => logged(page, 'saved');

  // Label, control and message stacked 8 px apart; no message, no gap.
  async function stackGap(page: Page, name: string) {
    const [whole, top, control] = await Promise.all([box(item(page, name)), box(label(page, name)), box(textBox(page, name))]);
    return whole.height - top.height - control.height;
  }

  test('labels are 14 px, weight 500, line height 14 px, and a field without an error leaves no gap for a message', async () => {
    const { page, errors } = await open('controls-form');
    expect(await css(label(page, 'name'), ['font-size', 'line-height', 'font-weight', 'color'])).toEqual({
      'font-size': '14px',
      'line-height': '14px',
      'font-weight': '500',
      color: FOREGROUND,
    });
    expect(await stackGap(page, 'name')).toBe(8);
    expect(errors).toEqual([]);
  });

  test('an empty required field stops the save, shows its message in red, and takes the focus', async () => {
    const { page } = await open('controls-form');
    await save(page).click();
    await message(page, 'name').waitFor();
    expect(await message(page, 'name').textContent()).toBe('String must contain at least 1 character(s)');
    expect(await css(message(page, 'name'), ['font-size', 'font-weight', 'color'])).toEqual({
      'font-size': '12.8px',
      'font-weight': '500',
      color: DESTRUCTIVE,
    });
    expect((await css(label(page, 'name'), ['color'])).color).toBe(DESTRUCTIVE);
    expect(await isFocused(textBox(page, 'name'))).toBe(true);
    expect(await saved(page)).toEqual([]);

    const messageBox = await box(message(page, 'name'));
    expect(await stackGap(page, 'name')).toBeCloseTo(16 + messageBox.height, 1);
    // The passing field beside it stays plain and keeps no room for a message.
    expect(await stackGap(page, 'label')).toBe(8);
    expect((await css(label(page, 'label'), ['color'])).color).toBe(FOREGROUND);
  });

  test('after a failed submission one typed character removes the message at once', async () => {
    const { page } = await open('controls-form');
    await save(page).click();
    await message(page, 'name').waitFor();
    await page.keyboard.type('a');
    await message(page, 'name').waitFor({ state: 'detached' });
    expect((await css(label(page, 'name'), ['color'])).color).toBe(FOREGROUND);
    expect(await stackGap(page, 'name')).toBe(8);
    await page.keyboard.press('Backspace');
    await message(page, 'name').waitFor();
    expect(await saved(page)).toEqual([]);
  });

  test('a text over 30 characters shows the maximum-length message and takes the focus', async () => {
    const { page } = await open('controls-form');
    await textBox(page, 'name').fill('local');
    await textBox(page, 'label').fill('x'.repeat(31));
    await save(page).click();
    await message(page, 'label').waitFor();
    expect(await message(page, 'label').textContent()).toBe('String must contain at most 30 character(s)');
    expect(await isFocused(textBox(page, 'label'))).toBe(true);
    expect(await message(page, 'name').count()).toBe(0);
    expect(await saved(page)).toEqual([]);
  });

  const submits: [string, (page: Page) => Promise<void>][] = [
    ['the Save button', (page) => save(page).click()],
    ['Enter in a text box', (page) => textBox(page, 'name').press('Enter')],
  ];

  describe.each(submits)('submitted with %s', (_submit, submit) => {
    test.each([
      ['number', 'port', '1.5', 'stepMismatch'],
      ['URL', 'url', 'not a url', 'typeMismatch'],
    ] as const)('a %s box holding %j stops the submission with the browser’s own check', async (_kind, name, value, flag) => {
      const { page } = await open('controls-form');
      await textBox(page, 'name').fill('local');
      await textBox(page, name).fill(value);
      await submit(page);
      await settle(page);
      const validity = await textBox(page, name).evaluate((element) => {
        const { valid, stepMismatch, typeMismatch } = (element as HTMLInputElement).validity;
        return { valid, stepMismatch, typeMismatch };
      });
      expect(validity).toEqual({ valid: false, stepMismatch: flag === 'stepMismatch', typeMismatch: flag === 'typeMismatch' });
      expect(await saved(page)).toEqual([]);
    });

    test.each([
      ['empty boxes', '', ''],
      ['a whole number and an absolute URL', '5432', 'http://127.0.0.1:1234'],
    ])('%s pass the format checks and the values are saved', async (_case, port, url) => {
      const { page } = await open('controls-form');
      await textBox(page, 'name').fill('local');
      await textBox(page, 'port').fill(port);
      await textBox(page, 'url').fill(url);
      await submit(page);
      await expect.poll(() => saved(page)).toEqual([{ name: 'local', label: '', port, url }]);
    });
  });

  test('the format checks run first: a bad number box stops the submission before any rule shows a message', async () => {
    const { page } = await open('controls-form');
    await textBox(page, 'port').fill('1.5');
    await save(page).click();
    await settle(page);
    expect(await page.locator('.form-message').count()).toBe(0);
    expect(await isFocused(textBox(page, 'port'))).toBe(true);
    expect(await saved(page)).toEqual([]);
  });
});
