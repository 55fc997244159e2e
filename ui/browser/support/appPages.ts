// What the settings flows share: the browser and its pages for one test file,
// a config.json to start from, and the sheet's parts.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, inject } from 'vitest';

import type { DatabaseConnection, Settings } from '../../core/settings/document';
import { CONFIG_PATH, launchChromium, openApp, WINDOW, type FakeShellInit, type OpenedPage, type PreparePage, type Viewport } from './browser';

// Well inside a test's own limit, so that a failed wait names its locator.
export const WAIT_MS = 10_000;

// A state the page reaches by itself (a slide, a write); the poll's default
// second is short on a loaded machine.
export function eventually<T>(read: () => Promise<T>) {
  return expect.poll(read, { timeout: WAIT_MS });
}

export function connection(id: string, fields: Partial<DatabaseConnection> = {}): DatabaseConnection {
  return { id, label: id, host: `${id}.example.com`, port: 5432, user: 'app', password: '', database: id, ...fields };
}

export function configText(settings: Partial<Settings>): string {
  return JSON.stringify({
    databases: [],
    autoFixQueries: true,
    lmStudioUrl: null,
    openAiKey: null,
    selectedModel: 'lm-studio',
    activeDatabaseId: null,
    queryInputValue: '',
    questionInputValue: '',
    ...settings,
  });
}

const pageErrors = new WeakMap<Page, string[]>();

// Takes the console errors a page logged so far, for a flow whose failure is
// meant to be logged; what is left is checked after the test.
export function takeConsoleErrors(page: Page): string[] {
  return pageErrors.get(page)?.splice(0) ?? [];
}

// `init.files` are further files beside the config.json made of `settings`;
// `prepare` acts on the page before it loads.
export type StartApp = (settings: Partial<Settings> | null, init?: FakeShellInit, viewport?: Viewport, prepare?: PreparePage) => Promise<Page>;

// One browser for the calling test file. Every flow ends without a console
// error or an uncaught exception. `start` opens the app on the given settings
// (null: a first start, without any config.json) once its title bar is drawn.
export function useAppPages(): StartApp {
  let browser: Browser;
  const openPages: OpenedPage[] = [];
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    const pages = openPages.splice(0);
    for (const { page } of pages) await page.context().close();
    expect(pages.flatMap(({ errors }) => errors)).toEqual([]);
  });
  return async (settings, init = {}, viewport = WINDOW, prepare) => {
    const files = { ...init.files, ...(settings === null ? {} : { [CONFIG_PATH]: configText(settings) }) };
    const opened = await openApp(browser, inject('appUrl'), { ...init, ...(Object.keys(files).length > 0 ? { files } : {}) }, viewport, [], prepare);
    openPages.push(opened);
    pageErrors.set(opened.page, opened.errors);
    opened.page.setDefaultTimeout(WAIT_MS);
    await opened.page.locator('header.title-bar').waitFor();
    return opened.page;
  };
}

export const sheet = (page: Page) => page.locator('[role="dialog"].settings-sheet');
export const field = (page: Page, label: string) => sheet(page).getByLabel(label, { exact: true });
export const saveButton = (page: Page) => sheet(page).locator('button[type="submit"]', { hasText: 'Save' });
