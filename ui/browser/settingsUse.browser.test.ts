// The settings sheet under real use, in the built page against a fake host:
// where the focus goes when it closes, saves that fail, and the small window.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import type { Settings } from '../core/settings/document';
import { connection, eventually, field, saveButton, sheet, takeConsoleErrors, useAppPages } from './support/appPages';
import { sqlText, type Viewport } from './support/browser';

const start = useAppPages();
const SMALLEST: Viewport = { width: 800, height: 600 };
const LM_URL = 'http://127.0.0.1:1234';
const SHOP = connection('shop', { label: 'Shop' });
const COMPLETE: Partial<Settings> = { databases: [SHOP], lmStudioUrl: LM_URL };

const sheetClosed = (page: Page) => sheet(page).waitFor({ state: 'detached' });
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    if (!focused || focused === document.body) return 'body';
    return focused.id !== '' ? `#${focused.id}` : (focused.textContent ?? '').trim();
  });
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const notice = (page: Page) => page.locator('.save-failure');

function row(page: Page, title: string): Locator {
  return sheet(page)
    .locator('.list-row')
    .filter({ has: page.locator(`.list-row__title:text-is("${title}")`) });
}

// A press as WebKit makes it: the button does not take the focus.
async function pressWithoutFocus(page: Page, target: Locator): Promise<void> {
  const box = (await target.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.mouse.up();
}

async function pressOverlay(page: Page, which: 'left' | 'middle'): Promise<void> {
  await page.mouse.move(20, 300);
  await page.mouse.down({ button: which });
  await page.mouse.up({ button: which });
}

describe('focus after the sheet closes', () => {
  test.each([
    { stored: '', box: '#question' },
    { stored: 'SELECT 1', box: '#sql' },
  ])('the save that completes setup gives the focus to $box, as the first show of the workspace would', async ({ stored, box }) => {
    const page = await start({ databases: [SHOP], queryInputValue: stored });
    await button(page, 'Configure').click();
    await row(page, 'LM Studio').getByRole('button', { name: 'Configure' }).click();
    await field(page, 'LM Studio URL').fill(LM_URL);
    await page.keyboard.press('Enter');
    await sheetClosed(page);
    await page.locator('.workspace').waitFor();
    await eventually(() => focusedName(page)).toBe(box);
    // Typing goes on after the text that came back.
    await page.keyboard.type('!');
    expect(await (box === '#sql' ? sqlText(page) : page.locator(box).inputValue())).toBe(`${stored}!`);
  });

  test.each([
    { how: 'Escape', close: (page: Page) => page.keyboard.press('Escape') },
    { how: 'a press on the overlay', close: (page: Page) => pressOverlay(page, 'left') },
  ])('after $how the focus is back on the Settings button that opened the sheet', async ({ close }) => {
    const page = await start(COMPLETE);
    await pressWithoutFocus(page, button(page, 'Settings'));
    await sheet(page).waitFor();
    await close(page);
    await sheetClosed(page);
    await eventually(() => focusedName(page)).toBe('Settings');
  });

  test('a save in the checklist that leaves setup incomplete gives the focus back to the checklist button', async () => {
    const page = await start(null);
    await button(page, 'Add a database').focus();
    await page.keyboard.press('Enter');
    await field(page, 'Database').fill('sales');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(() => focusedName(page)).toBe('Edit database');
  });
});

describe('saves that fail', () => {
  test('a key the credential store refuses: the workspace says so at its top until dismissed', async () => {
    const page = await start({ databases: [SHOP] }, { secretsUnavailable: true });
    await button(page, 'Configure').click();
    await row(page, 'OpenAI').getByRole('button', { name: 'Configure' }).click();
    await field(page, 'OpenAI API Key').fill('sk-typed');
    await saveButton(page).click();
    await sheetClosed(page);
    await page.locator('.workspace').waitFor();
    await eventually(() => notice(page).textContent()).toBe(
      // The form's two settings went in one write, and failed together.
      "Not saved: OpenAI's context window and the OpenAI API key (the credential store failed: The name org.freedesktop.secrets was not provided by any .service files). The change is kept only until Corvane closes.Dismiss",
    );
    expect(await notice(page).getAttribute('role')).toBe('alert');
    takeConsoleErrors(page);
    await notice(page).getByRole('button', { name: 'Dismiss' }).click();
    expect(await notice(page).count()).toBe(0);
  });

  test('a full disk: the sheet says which setting was not saved, above the screen', async () => {
    const page = await start(COMPLETE, { failWrites: true });
    await button(page, 'Settings').click();
    await sheet(page).getByRole('switch', { name: 'Auto-fix generated queries' }).click();
    await eventually(() => sheet(page).locator('.save-failure__text').textContent()).toBe(
      'Not saved: the auto-fix setting (No space left on device: /home/user/.config/dev.corvane.app/config.json). The change is kept only until Corvane closes.',
    );
    const [shown, body] = await Promise.all([
      sheet(page).locator('.save-failure').boundingBox(),
      sheet(page).locator('.settings-sheet__body').boundingBox(),
    ]);
    expect(shown!.y + shown!.height).toBeLessThanOrEqual(body!.y + 1);
    expect(takeConsoleErrors(page).length).toBeGreaterThan(0);
  });
});

describe('the sheet at 800 px', () => {
  test('a long connection text ends in an ellipsis before Edit and Delete', async () => {
    const long = connection('long', { label: 'A connection with a rather long nickname', host: 'a-very-long-host-name.internal.example.com', database: 'analytics_warehouse_production' });
    const page = await start({ ...COMPLETE, databases: [long] }, {}, SMALLEST);
    await button(page, 'Settings').click();
    const target = row(page, 'A connection with a rather long nickname');
    await target.waitFor();
    await eventually(async () => (await sheet(page).boundingBox())?.x).toBe(SMALLEST.width - 500);
    const layout = await target.evaluate((element) => {
      const subtitle = element.querySelector('.list-row__subtitle')!;
      const actions = element.querySelector('.list-row__actions')!.getBoundingClientRect();
      const buttons = [...element.querySelectorAll('.list-row__actions button')].map((b) => b.getBoundingClientRect());
      return {
        textEnd: subtitle.getBoundingClientRect().right,
        actionsStart: Math.min(actions.left, ...buttons.map((b) => b.left)),
        cut: subtitle.scrollWidth > subtitle.clientWidth,
        ellipsis: getComputedStyle(subtitle).textOverflow,
      };
    });
    expect(layout.textEnd).toBeLessThanOrEqual(layout.actionsStart);
    expect(layout).toMatchObject({ cut: true, ellipsis: 'ellipsis' });
  });

  test("the Add button's icon stands 8 px from its text", async () => {
    const page = await start(COMPLETE, {}, SMALLEST);
    await button(page, 'Settings').click();
    // "Try a sample database" stands beside it.
    const add = sheet(page).locator('.list-section__add').getByRole('button', { name: 'Add', exact: true });
    expect(await add.evaluate((element) => getComputedStyle(element).columnGap)).toBe('8px');
    const gap = await add.evaluate((element) => {
      const icon = element.querySelector('svg')!.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents([...element.childNodes].find((node) => node.nodeType === Node.TEXT_NODE)!);
      return range.getBoundingClientRect().left - icon.right;
    });
    expect(Math.round(gap)).toBe(8);
  });

  test('a middle-button press on the overlay keeps the sheet and what was typed', async () => {
    const page = await start(COMPLETE, {}, SMALLEST);
    await button(page, 'Settings').click();
    await row(page, 'Shop').getByRole('button', { name: 'Edit' }).click();
    await field(page, 'Nickname').fill('Typed');
    await pressOverlay(page, 'middle');
    await page.waitForTimeout(400);
    expect(await field(page, 'Nickname').inputValue()).toBe('Typed');
    expect(await button(page, 'Discard').count()).toBe(0);
    // A primary press asks before the typed text goes.
    await pressOverlay(page, 'left');
    await button(page, 'Discard').click();
    await sheetClosed(page);
  });

  test('the save that completes setup slides the sheet out without a Back button', async () => {
    const page = await start({ lmStudioUrl: LM_URL }, {}, SMALLEST);
    await button(page, 'Add a database').click();
    await field(page, 'Database').fill('sales');
    // From here on, every Back button the sheet shows is recorded.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { backSeen: string[] }).backSeen = seen;
      const look = () => {
        const panel = document.querySelector('[role="dialog"].settings-sheet');
        if (panel && [...panel.querySelectorAll('button')].some((b) => b.textContent === '← Back')) seen.push(panel.textContent ?? '');
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await saveButton(page).click();
    await sheetClosed(page);
    expect(await page.evaluate(() => (window as unknown as { backSeen: string[] }).backSeen)).toEqual([]);
  });

  test('the analytics switch shows its stored state from the first frame', async () => {
    const page = await start(COMPLETE, { store: { 'enable-analytics': 'true' } }, SMALLEST);
    await page.evaluate(() => {
      const states: string[] = [];
      (window as unknown as { switchStates: string[] }).switchStates = states;
      const look = () => {
        // The analytics switch is the sheet's last.
        const analytics = [...document.querySelectorAll('[role="dialog"] [role="switch"]')].at(-1);
        const state = analytics ? `${analytics.getAttribute('aria-checked')}${(analytics as HTMLButtonElement).disabled ? ' disabled' : ''}` : null;
        if (state !== null && states.at(-1) !== state) states.push(state);
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await button(page, 'Settings').click();
    const analytics = sheet(page).getByRole('switch', { name: 'Help improve Corvane' });
    await eventually(() => analytics.getAttribute('aria-checked')).toBe('true');
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as unknown as { switchStates: string[] }).switchStates)).toEqual(['true']);
  });
});
