import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, test } from 'vitest';

import { launchChromium, openApp, openFixture } from './support/browser';

let browser: Browser;
beforeAll(async () => {
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
});

test('the page-wide rules: white page, dark text, nothing selectable, no overscroll', async () => {
  const { page, errors } = await openFixture(browser, inject('harnessUrl'), 'theme');
  const styles = await page.locator('#plain').evaluate((element) => {
    const body = getComputedStyle(document.body);
    const html = getComputedStyle(document.documentElement);
    const own = getComputedStyle(element);
    return {
      background: body.backgroundColor,
      color: own.color,
      userSelect: own.userSelect,
      overscroll: html.overscrollBehaviorY,
      fontSize: html.fontSize,
      cursor: own.cursor,
    };
  });
  expect(styles).toEqual({
    background: 'rgb(255, 255, 255)',
    color: 'rgb(39, 39, 39)',
    userSelect: 'none',
    overscroll: 'none',
    fontSize: '16px',
    cursor: 'default',
  });
  expect(errors).toEqual([]);
});

test('the application page starts against the fake host and writes its settings', async () => {
  const { page, errors } = await openApp(browser, inject('appUrl'));
  await page.waitForFunction(() => window.__fakeShell?.files.size > 0);
  const config = await page.evaluate(() => window.__fakeShell.config());
  expect(config).toMatchObject({ databases: [], autoFixQueries: true });
  expect(errors).toEqual([]);
});
