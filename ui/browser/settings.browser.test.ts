// The way into the workspace and the settings around it, in the built page
// against a fake host: title bar, welcome checklist, the settings sheet and
// its screens, the provider forms and the switches.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import type { DatabaseConnection, Settings } from '../core/settings/document';
import { connection, eventually, field, saveButton, sheet, useAppPages } from './support/appPages';
import { chunk, stream, waitForSpawn } from './support/workerRuns';
import { CONFIG_PATH } from './support/browser';

const start = useAppPages();

const MIN_ONE = 'String must contain at least 1 character(s)';
const LM_URL = 'http://127.0.0.1:1234';
const OPENAI_SECRET = 'openai-api-key';

function withoutLabel({ label: _label, ...rest }: DatabaseConnection): DatabaseConnection {
  return rest;
}

const SHOP = connection('shop', { label: 'Shop' });

const SETUPS = {
  complete: { databases: [SHOP], lmStudioUrl: LM_URL },
  'a provider, no connection': { lmStudioUrl: LM_URL },
  'a connection, no provider': { databases: [SHOP] },
} satisfies Record<string, Partial<Settings>>;

const sheetTitle = (page: Page) => sheet(page).locator('h2.sheet-title');
const backButton = (page: Page) => sheet(page).getByRole('button', { name: '← Back', exact: true });
// Schema, the model and database selects, and Settings once set-up is complete.
const titleBarButtons = (page: Page) => page.locator('header.title-bar button');
const checklist = (page: Page) => page.locator('.welcome-checklist');
const modelSelect = (page: Page) => page.locator('button[aria-label="Model"]');
const databaseSelect = (page: Page) => page.locator('button[aria-label="Database"]');

function row(page: Page, title: string): Locator {
  return sheet(page)
    .locator('.list-row')
    .filter({ has: page.locator(`.list-row__title:text-is("${title}")`) });
}

function rowTitles(page: Page): Promise<string[]> {
  return sheet(page).locator('.list-section').first().locator('.list-row__title').allTextContents();
}

// A button on the page, or [row title, button] for a button of a settings row.
type Step = string | readonly [row: string, button: string];

async function press(page: Page, step: Step): Promise<void> {
  if (typeof step === 'string') await page.getByRole('button', { name: step, exact: true }).click();
  else await row(page, step[0]).getByRole('button', { name: step[1], exact: true }).click();
}

async function pressAll(page: Page, steps: readonly Step[]): Promise<void> {
  for (const step of steps) await press(page, step);
}

async function waitForTitle(page: Page, title: string): Promise<void> {
  await eventually(() => sheetTitle(page).textContent()).toBe(title);
}

const sheetClosed = (page: Page) => sheet(page).waitFor({ state: 'detached' });
const storedConfig = (page: Page) => page.evaluate(() => window.__fakeShell.config());
const configFileText = (page: Page) => page.evaluate((path) => window.__fakeShell.files.get(path), CONFIG_PATH);
const secret = (page: Page, name: string) => page.evaluate((n) => window.__fakeShell.secretValues.get(n) ?? null, name);
const isFocused = (locator: Locator) => locator.evaluate((element) => element === document.activeElement);
const bodyText = (page: Page) => page.evaluate(() => document.body.innerText);

async function stored<K extends keyof Settings>(page: Page, key: K): Promise<Settings[K] | undefined> {
  return (await storedConfig(page))?.[key] as Settings[K] | undefined;
}

async function storedIds(page: Page): Promise<string[] | undefined> {
  return (await stored(page, 'databases'))?.map((saved) => saved.id);
}

interface ChecklistItemShown {
  label: string;
  struck: boolean;
  checkColour: string | null;
  button: string;
  variant: string;
}

async function checklistItems(page: Page): Promise<ChecklistItemShown[]> {
  await page.locator('.checklist-item').first().waitFor();
  return page.locator('.checklist-item').evaluateAll((items) =>
    items.map((item) => {
      const text = item.querySelector('.checklist-item__label')!.lastElementChild!;
      const check = item.querySelector('.checklist-item__check');
      const button = item.querySelector('button')!;
      return {
        label: text.textContent ?? '',
        struck: getComputedStyle(text).textDecorationLine === 'line-through',
        checkColour: check ? getComputedStyle(check).color : null,
        button: button.textContent ?? '',
        variant: [...button.classList].find((name) => name.startsWith('button--')) ?? '',
      };
    }),
  );
}

const CHECK_GREEN = 'rgb(22, 163, 74)';

function checklistItem(label: string, done: boolean, todoButton: string, doneButton: string): ChecklistItemShown {
  return done
    ? { label, struck: true, checkColour: CHECK_GREEN, button: doneButton, variant: 'button--default' }
    : { label, struck: false, checkColour: null, button: todoButton, variant: 'button--primary' };
}

const databaseItem = (done: boolean) =>
  checklistItem('Add your first database', done, 'Add a database', 'Edit database');
const providerItem = (done: boolean) =>
  checklistItem('Configure AI model providers', done, 'Configure', 'Edit providers');

function dragCalls(page: Page): Promise<number> {
  return page.evaluate(() => window.__fakeShell.calls.filter((call) => call.cmd === 'window.startDragging').length);
}

async function pressAt(page: Page, locator: Locator): Promise<void> {
  const box = (await locator.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
}

describe('title bar and welcome checklist', () => {
  test('a first start: both items to do, and a title bar without controls that drags the window', async () => {
    const page = await start(null);
    expect(await page.locator('.welcome-checklist__heading').textContent()).toBe('Welcome to Corvane!');
    expect(await checklistItems(page)).toEqual([databaseItem(false), providerItem(false)]);
    expect(await titleBarButtons(page).count()).toBe(0);
    expect(await page.locator('.workspace').count()).toBe(0);

    const regions = await page
      .locator('header.title-bar, header.title-bar > .title-bar__cell')
      .evaluateAll((elements) => elements.map((element) => element.hasAttribute('data-corvane-drag-region')));
    expect(regions).toEqual([true, true, true, true]);
    await pressAt(page, page.locator('.title-bar__cell--right'));
    await eventually(() => dragCalls(page)).toBe(1);
  });

  test.each([
    { providers: 'no key and no URL', openAiKey: null, lmStudioUrl: null },
    { providers: 'an empty key and an empty URL', openAiKey: '', lmStudioUrl: '' },
  ])('one connection and $providers: the first item is done, and its button edits that connection', async (providers) => {
    const saved = connection('orders', { label: 'Orders', host: 'pg.internal', port: 6432, user: 'ana', ssl: true });
    const page = await start(
      { databases: [saved], openAiKey: providers.openAiKey, lmStudioUrl: providers.lmStudioUrl },
      { secrets: { 'database-password:orders': 'hunter2' } },
    );
    expect(await checklistItems(page)).toEqual([databaseItem(true), providerItem(false)]);
    expect(await page.locator('.workspace').count()).toBe(0);
    expect(await titleBarButtons(page).count()).toBe(0);

    await press(page, 'Edit database');
    await waitForTitle(page, 'Connection details');
    const values = {
      label: await field(page, 'Nickname').inputValue(),
      host: await field(page, 'Host').inputValue(),
      port: await field(page, 'Port').inputValue(),
      user: await field(page, 'User').inputValue(),
      password: await field(page, 'Password').inputValue(),
      database: await field(page, 'Database').inputValue(),
      ssl: await field(page, 'Use SSL?').getAttribute('aria-checked'),
    };
    expect(values).toEqual({
      label: 'Orders',
      host: 'pg.internal',
      port: '6432',
      user: 'ana',
      password: 'hunter2',
      database: 'orders',
      ssl: 'true',
    });
  });

  test('with setup complete the bar carries the schema toggle, the two selects and Settings; pressing them does not drag the window', async () => {
    const page = await start(SETUPS.complete);
    await page.locator('.workspace').waitFor();
    const controls = page.locator('header.title-bar .title-bar__cell--right > *');
    expect(await controls.allTextContents()).toEqual(['Schema', 'LM Studio', 'Shop', 'Settings']);
    await press(page, 'Schema');
    await page.getByRole('complementary', { name: 'Schema' }).waitFor();
    for (const select of [modelSelect(page), databaseSelect(page)]) {
      await select.click();
      await page.locator('[role="option"]').first().waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[role="option"]').first().waitFor({ state: 'detached' });
    }
    await press(page, 'Settings');
    await waitForTitle(page, 'Settings');
    expect(await dragCalls(page)).toBe(0);
  });
});

describe('the settings sheet', () => {
  test('first start: Configure, the OpenAI form and its checks, and a saved key that closes the sheet', async () => {
    const page = await start(null);
    await press(page, 'Configure');
    await waitForTitle(page, 'Model providers');
    expect(await backButton(page).count()).toBe(0);
    // The sheet's header names the list already.
    expect(await sheet(page).locator('.list-section__title').count()).toBe(0);
    const rows = await sheet(page)
      .locator('.list-row')
      .evaluateAll((elements) =>
        elements.map((element) => [
          element.querySelector('.list-row__title')?.textContent,
          element.querySelector('.list-row__subtitle')?.textContent,
          [...element.querySelectorAll('button')].map((button) => button.textContent),
        ]),
      );
    expect(rows).toEqual([
      ['OpenAI', 'Access models like GPT-3.5 or GPT-4', ['Configure']],
      ['LM Studio', "Access models like Llama or Qwen through LM Studio's local server", ['Configure']],
      ['OpenAI-compatible server', 'Ollama, llama.cpp, vLLM, OpenRouter, Groq and others', ['Configure']],
    ]);

    await press(page, ['OpenAI', 'Configure']);
    await waitForTitle(page, 'OpenAI settings');
    await backButton(page).click();
    await waitForTitle(page, 'Model providers');
    await press(page, ['OpenAI', 'Configure']);
    await waitForTitle(page, 'OpenAI settings');

    const keyBox = field(page, 'OpenAI API Key');
    await eventually(() => isFocused(keyBox)).toBe(true);
    expect(await keyBox.getAttribute('type')).toBe('password');
    expect(await keyBox.getAttribute('placeholder')).toBe('sk-');

    await saveButton(page).click();
    await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(MIN_ONE);
    expect(await sheetTitle(page).textContent()).toBe('OpenAI settings');

    await keyBox.click();
    await page.keyboard.type('sk-test-key ');
    await saveButton(page).click();
    await sheetClosed(page);
    // The key goes to the credential store exactly as typed, never into config.json.
    await eventually(() => secret(page, OPENAI_SECRET)).toBe('sk-test-key ');
    expect(await stored(page, 'openAiKey')).toBeNull();
    expect(await configFileText(page)).not.toContain('sk-test-key');
    expect(await checklistItems(page)).toEqual([databaseItem(false), providerItem(true)]);
    expect(await page.locator('.workspace').count()).toBe(0);
  });

  test('with a provider and no connection, the first saved connection closes the sheet and shows the workspace', async () => {
    const page = await start(SETUPS['a provider, no connection']);
    await press(page, 'Add a database');
    await field(page, 'Database').fill('sales');
    await saveButton(page).click();
    await sheetClosed(page);
    await page.locator('.workspace').waitFor();
    expect(await checklist(page).count()).toBe(0);
    expect(await titleBarButtons(page).count()).toBe(4);
    await eventually(async () => (await stored(page, 'databases'))?.map((saved) => saved.database)).toEqual(['sales']);
  });

  test('with setup complete, a new connection returns to the overview, which lists it; its password is kept as a secret', async () => {
    const page = await start(SETUPS.complete);
    await press(page, 'Settings');
    await press(page, 'Add');
    await waitForTitle(page, 'Connection details');
    await field(page, 'Nickname').fill('Café Prod');
    await field(page, 'Host').fill('db.internal');
    await field(page, 'Password').fill('s3cret');
    await field(page, 'Database').fill('reports');
    await saveButton(page).click();

    await waitForTitle(page, 'Settings');
    expect(await rowTitles(page)).toEqual(['Shop', 'Café Prod']);
    expect(await row(page, 'Café Prod').locator('.list-row__subtitle').textContent()).toBe('reports@db.internal');

    await eventually(async () => (await stored(page, 'databases'))?.length).toBe(2);
    const added = (await stored(page, 'databases'))![1]!;
    expect(added.id).toMatch(/^cafe-prod\d+$/);
    expect(added.password).toBe('');
    await eventually(() => secret(page, `database-password:${added.id}`)).toBe('s3cret');
  });

  // The overview never has a Back button; before setup is complete there is no
  // overview to lead back to, so only the provider forms lead back (to their list).
  test.each([
    { setup: 'complete', path: ['Settings'], title: 'Settings', backTo: null },
    { setup: 'complete', path: ['Settings', 'Add'], title: 'Connection details', backTo: 'Settings' },
    { setup: 'complete', path: ['Settings', ['Shop', 'Edit']], title: 'Connection details', backTo: 'Settings' },
    { setup: 'complete', path: ['Settings', ['OpenAI', 'Configure']], title: 'OpenAI settings', backTo: 'Settings' },
    { setup: 'complete', path: ['Settings', ['LM Studio', 'Edit']], title: 'LM Studio settings', backTo: 'Settings' },
    { setup: 'a provider, no connection', path: ['Add a database'], title: 'Connection details', backTo: null },
    { setup: 'a connection, no provider', path: ['Edit database'], title: 'Connection details', backTo: null },
    { setup: 'a provider, no connection', path: ['Edit providers'], title: 'Model providers', backTo: null },
    {
      setup: 'a provider, no connection',
      path: ['Edit providers', ['OpenAI', 'Configure']],
      title: 'OpenAI settings',
      backTo: 'Model providers',
    },
    {
      setup: 'a connection, no provider',
      path: ['Configure', ['LM Studio', 'Configure']],
      title: 'LM Studio settings',
      backTo: 'Model providers',
    },
  ] as const)('$setup: $title after $path has Back to $backTo', async ({ setup, path, title, backTo }) => {
    const page = await start(SETUPS[setup]);
    await pressAll(page, path);
    await waitForTitle(page, title);
    if (backTo === null) {
      expect(await backButton(page).count()).toBe(0);
    } else {
      await backButton(page).click();
      await waitForTitle(page, backTo);
    }
  });

  test('deleting the only connection keeps the overview open over the checklist; a press on the overlay closes it', async () => {
    const page = await start(SETUPS.complete);
    await press(page, 'Settings');
    await press(page, ['Shop', 'Delete']);
    await checklist(page).waitFor();
    expect(await rowTitles(page)).toEqual([]);
    expect(await sheetTitle(page).textContent()).toBe('Settings');
    expect(await backButton(page).count()).toBe(0);
    expect(await titleBarButtons(page).count()).toBe(0);
    expect(await page.locator('.workspace').count()).toBe(0);
    await eventually(() => stored(page, 'databases')).toEqual([]);

    // The panel covers the right half; the overlay shows on the left.
    await page.locator('.sheet-overlay').click({ position: { x: 40, y: 450 } });
    await sheetClosed(page);
    expect(await checklistItems(page)).toEqual([databaseItem(false), providerItem(true)]);
  });

  test('deleting the active connection makes the first remaining one the selected database; activeDatabaseId stays', async () => {
    const page = await start({
      ...SETUPS.complete,
      databases: [
        connection('alpha', { label: 'Alpha' }),
        connection('beta', { label: 'Beta' }),
        connection('gamma', { label: '' }),
      ],
      activeDatabaseId: 'beta',
    });
    expect(await databaseSelect(page).textContent()).toBe('Beta');
    await press(page, 'Settings');
    await press(page, ['Beta', 'Delete']);
    await eventually(() => rowTitles(page)).toEqual(['Alpha', 'gamma.example.com']);
    expect(await databaseSelect(page).textContent()).toBe('Alpha');
    await eventually(async () => storedIds(page)).toEqual(['alpha', 'gamma']);
    expect(await stored(page, 'activeDatabaseId')).toBe('beta');
  });

  // Reached through the overview, each screen starts from what is stored.
  test.each([
    { screen: 'OpenAI settings', path: ['Settings', ['OpenAI', 'Edit']], box: 'OpenAI API Key', value: 'sk-stored' },
    { screen: 'LM Studio settings', path: ['Settings', ['LM Studio', 'Edit']], box: 'LM Studio URL', value: LM_URL },
    // The connection form asks first; Escape again answers.
    { screen: 'Connection details', path: ['Settings', ['Shop', 'Edit']], box: 'Nickname', value: 'Shop', asks: true },
  ] as const)('Escape on $screen drops the typed text; the screen opens again on the stored value', async (testCase) => {
    const { screen, path, box, value } = testCase;
    const page = await start(SETUPS.complete, { secrets: { [OPENAI_SECRET]: 'sk-stored' } });
    const before = await configFileText(page);
    await pressAll(page, path);
    await waitForTitle(page, screen);
    await field(page, box).click();
    await page.keyboard.press('End');
    await page.keyboard.type('-unsaved');
    expect(await field(page, box).inputValue()).toBe(`${value}-unsaved`);
    await page.keyboard.press('Escape');
    if ('asks' in testCase) {
      await sheet(page).getByRole('alert').filter({ hasText: 'Discard the changes to this connection?' }).waitFor();
      await page.keyboard.press('Escape');
    }
    await sheetClosed(page);

    await pressAll(page, path);
    await waitForTitle(page, screen);
    expect(await field(page, box).inputValue()).toBe(value);
    expect(await configFileText(page)).toBe(before);
    expect(await secret(page, OPENAI_SECRET)).toBe('sk-stored');
  });
});

describe('model providers', () => {
  test.each([
    { kind: 'short', key: 'sk-1' },
    { kind: 'long', key: `sk-proj-${'Q7'.repeat(80)}` },
    { kind: 'foreign', key: 'org-key-without-the-prefix' },
  ])('a $kind stored key shows as sk-********* and only its form holds it', async ({ key }) => {
    const page = await start({ databases: [SHOP] }, { secrets: { [OPENAI_SECRET]: key } });
    await page.locator('.workspace').waitFor();
    await press(page, 'Settings');
    expect(await row(page, 'OpenAI').locator('.list-row__subtitle').textContent()).toBe('sk-*********');
    expect(await bodyText(page)).not.toContain(key);

    await press(page, ['OpenAI', 'Edit']);
    const keyBox = field(page, 'OpenAI API Key');
    expect(await keyBox.inputValue()).toBe(key);
    expect(await keyBox.getAttribute('type')).toBe('password');
    expect(await bodyText(page)).not.toContain(key);
  });

  test.each([
    {
      deleted: 'LM Studio',
      settings: { databases: [SHOP], lmStudioUrl: LM_URL },
      secrets: {},
      stillComplete: false,
      description: "Access models like Llama or Qwen through LM Studio's local server",
    },
    {
      deleted: 'OpenAI',
      settings: { databases: [SHOP] },
      secrets: { [OPENAI_SECRET]: 'sk-only' },
      stillComplete: false,
      description: 'Access models like GPT-3.5 or GPT-4',
    },
    {
      deleted: 'LM Studio',
      settings: { databases: [SHOP], lmStudioUrl: LM_URL },
      secrets: { [OPENAI_SECRET]: 'sk-also' },
      stillComplete: true,
      description: "Access models like Llama or Qwen through LM Studio's local server",
    },
  ])('Delete on $deleted with secrets $secrets: setup still complete is $stillComplete, the overview stays', async (testCase) => {
    const page = await start(testCase.settings, { secrets: testCase.secrets });
    await press(page, 'Settings');
    await press(page, [testCase.deleted, 'Delete']);
    const subtitle = row(page, testCase.deleted).locator('.list-row__subtitle');
    await eventually(() => subtitle.textContent()).toBe(testCase.description);
    expect(await row(page, testCase.deleted).getByRole('button').allTextContents()).toEqual(['Configure']);
    expect(await sheetTitle(page).textContent()).toBe('Settings');
    await page.locator(testCase.stillComplete ? '.workspace' : '.welcome-checklist').waitFor();
    expect(await titleBarButtons(page).count()).toBe(testCase.stillComplete ? 4 : 0);

    if (testCase.deleted === 'LM Studio') await eventually(() => stored(page, 'lmStudioUrl')).toBeNull();
    else await eventually(() => secret(page, OPENAI_SECRET)).toBeNull();
  });

  // Reached from the checklist while no provider is set, so a save closes the sheet.
  async function openLmStudioForm(page: Page): Promise<Locator> {
    await pressAll(page, ['Configure', ['LM Studio', 'Configure']]);
    await waitForTitle(page, 'LM Studio settings');
    const urlBox = field(page, 'LM Studio URL');
    await eventually(() => isFocused(urlBox)).toBe(true);
    return urlBox;
  }

  test.each([
    { text: 'http://localhost:1234/v1', refusedBy: null, saved: 'http://localhost:1234' },
    { text: 'https://lm.example:8443', refusedBy: null, saved: 'https://lm.example:8443' },
    { text: 'foo:bar', refusedBy: 'the scheme' },
    { text: 'localhost:1234', refusedBy: 'the scheme' },
    { text: '127.0.0.1:1234', refusedBy: 'the browser' },
    { text: 'lm studio on my mac', refusedBy: 'the browser' },
  ])('the URL box with "$text": refused by $refusedBy', async ({ text, refusedBy, saved }) => {
    const page = await start(SETUPS['a connection, no provider']);
    const urlBox = await openLmStudioForm(page);
    expect(await urlBox.getAttribute('type')).toBe('url');
    expect(await urlBox.getAttribute('placeholder')).toBe('http://localhost:1234');
    await page.keyboard.type(text);
    await saveButton(page).click();
    if (refusedBy === null) {
      await sheetClosed(page);
      await eventually(() => stored(page, 'lmStudioUrl')).toBe(saved);
      await page.locator('.workspace').waitFor();
      return;
    }
    if (refusedBy === 'the browser') {
      // The browser's own check stops the submit: no message of ours.
      expect(await urlBox.evaluate((box: HTMLInputElement) => box.validity.typeMismatch)).toBe(true);
      expect(await sheet(page).locator('.form-message').count()).toBe(0);
    } else {
      // A URL to the browser, but not one the worker can reach.
      await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(
        'Enter an address that starts with http:// or https://',
      );
    }
    expect(await sheetTitle(page).textContent()).toBe('LM Studio settings');
    await page.keyboard.press('Escape');
    await sheetClosed(page);
    expect(await stored(page, 'lmStudioUrl')).toBeNull();
    expect(await checklistItems(page)).toEqual([databaseItem(true), providerItem(false)]);
  });

  test.each([
    { text: 'localhost:39919/v1', saved: null },
    { text: 'ftp://files.example/v1', saved: null },
    { text: 'http:localhost:39919/v1', saved: null },
    { text: 'http://localhost:39919/v1', saved: 'http://localhost:39919/v1' },
  ])('the compatible server form with "$text" saves $saved', async ({ text, saved }) => {
    const page = await start(SETUPS['a connection, no provider']);
    await pressAll(page, ['Configure', ['OpenAI-compatible server', 'Configure']]);
    const urlBox = field(page, 'Base URL');
    await eventually(() => isFocused(urlBox)).toBe(true);
    // Typed after a space, which is not part of the address.
    await page.keyboard.type(` ${text}`);
    await saveButton(page).click();
    if (saved !== null) {
      await sheetClosed(page);
      await eventually(() => stored(page, 'compatibleUrl')).toBe(saved);
      return;
    }
    await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(
      'Enter an address that starts with http:// or https://',
    );
    expect(await isFocused(urlBox)).toBe(true);
    expect((await stored(page, 'compatibleUrl')) ?? null).toBeNull();
  });

  test('the context window is saved with the URL; a number too small is refused', async () => {
    const page = await start(SETUPS['a connection, no provider']);
    await openLmStudioForm(page);
    await page.keyboard.type('http://localhost:1234');
    const tokens = field(page, 'Context window (tokens)');
    expect(await tokens.inputValue()).toBe('4096');
    await tokens.fill('500');
    await saveButton(page).click();
    await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(
      'Enter a whole number of tokens, at least 1024',
    );
    expect(await stored(page, 'lmStudioUrl')).toBeNull();
    await tokens.fill('32768');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(() => stored(page, 'lmStudioContextTokens')).toBe(32768);
    expect(await stored(page, 'lmStudioUrl')).toBe('http://localhost:1234');
  });

  test('the URL form refuses an empty box with the length message', async () => {
    const page = await start(SETUPS['a connection, no provider']);
    await openLmStudioForm(page);
    await saveButton(page).click();
    await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(MIN_ONE);
    expect(await sheetTitle(page).textContent()).toBe('LM Studio settings');
  });

  test('"Recommended models" opens the help page through the shell and leaves the form as it was', async () => {
    const page = await start(SETUPS['a connection, no provider']);
    const urlBox = await openLmStudioForm(page);
    await page.keyboard.type('http://typed');
    await sheet(page).getByRole('button', { name: 'Recommended models' }).click();
    await eventually(() => page.evaluate(() => window.__fakeShell.opened)).toEqual([
      'https://corvane.app/help/recommended-models',
    ]);
    expect(await sheetTitle(page).textContent()).toBe('LM Studio settings');
    expect(await urlBox.inputValue()).toBe('http://typed');
    expect(await sheet(page).locator('.form-message').count()).toBe(0);
    expect(await stored(page, 'lmStudioUrl')).toBeNull();
  });
});

describe('model servers on this machine', () => {
  const listOf = (...ids: string[]) => ({ stdout: JSON.stringify({ object: 'list', data: ids.map((id) => ({ id })) }) });
  const probedUrls = (page: Page) =>
    page.evaluate(() =>
      window.__fakeShell.modelRequests.filter((env) => env['IDLE_TIMEOUT_SECONDS'] === '1').map((env) => env['API_BASE_URL']),
    );

  test('found at a first start: one click makes the server the provider and picks its first chat model', async () => {
    const page = await start(null, {
      localServers: { 'http://localhost:11434/v1': listOf('nomic-embed-text', 'llama3.2', 'qwen2.5-coder') },
    });
    const offer = page.getByRole('button', { name: 'Use Ollama at localhost:11434 — 3 models', exact: true });
    await offer.waitFor();
    // Every usual port asked; only the one that answered is offered.
    expect((await probedUrls(page)).sort()).toEqual([
      'http://localhost:11434/v1',
      'http://localhost:1234/v1',
      'http://localhost:8000/v1',
      'http://localhost:8080/v1',
    ]);
    expect(await page.locator('.local-server-offers button').count()).toBe(1);

    await offer.click();
    await eventually(() => stored(page, 'selectedModel')).toBe('llama3.2');
    expect(await stored(page, 'compatibleUrl')).toBe('http://localhost:11434/v1');
    expect(await stored(page, 'selectedProvider')).toBe('compatible');
    await eventually(() => checklistItems(page)).toEqual([databaseItem(false), providerItem(true)]);
    expect(await page.locator('.local-server-offers').count()).toBe(0);
  });

  test('found when the providers sheet opens, and not offered again once configured', async () => {
    const page = await start(null, { localServers: { 'http://localhost:1234/v1': listOf('qwen2.5-7b-instruct') } });
    await press(page, 'Configure');
    await waitForTitle(page, 'Model providers');
    const offer = sheet(page).getByRole('button', { name: 'Use LM Studio at localhost:1234 — 1 model', exact: true });
    await offer.click();
    await eventually(() => stored(page, 'lmStudioUrl')).toBe('http://localhost:1234');
    expect(await stored(page, 'selectedProvider')).toBe('lm_studio');
    expect(await stored(page, 'selectedModel')).toBe('qwen2.5-7b-instruct');
    await eventually(() => sheet(page).locator('.local-server-offers').count()).toBe(0);
    expect(await row(page, 'LM Studio').locator('.list-row__subtitle').textContent()).toBe('http://localhost:1234');
  });

  test('none found: nothing is offered and nothing is configured', async () => {
    const page = await start(null);
    await eventually(() => probedUrls(page).then((urls) => urls.length)).toBe(4);
    expect(await page.locator('.local-server-offers').count()).toBe(0);
    expect(await checklistItems(page)).toEqual([databaseItem(false), providerItem(false)]);
  });
});

describe("a provider's Test", () => {
  const listOf = (...ids: string[]) => ({ stdout: JSON.stringify({ object: 'list', data: ids.map((id) => ({ id })) }) });
  const testLine = (page: Page) => sheet(page).locator('.provider-test');

  async function openCompatibleForm(page: Page, url: string) {
    await pressAll(page, ['Configure', ['OpenAI-compatible server', 'Configure']]);
    await field(page, 'Base URL').fill(url);
    await sheet(page).getByRole('button', { name: 'Test', exact: true }).click();
  }

  test('lists the models and asks the first chat model for a word, with the values as typed, saving nothing', async () => {
    const page = await start(SETUPS['a connection, no provider'], {
      modelLists: { 'http://models.test/v1': listOf('nomic-embed-text', 'coder') },
    });
    await openCompatibleForm(page, ' http://models.test/v1');
    const runId = await waitForSpawn(page, 0);
    const run = await page.evaluate((id) => window.__fakeShell.spawns.find((r) => r.runId === id)!, runId);
    expect(run.env['CMD_TO_RUN']).toBe('oai');
    expect(run.env['API_BASE_URL']).toBe('http://models.test/v1');
    const body = JSON.parse(run.env['REQUEST_BODY']!) as { model: string; max_tokens: number };
    expect([body.model, body.max_tokens]).toEqual(['coder', 16]);
    expect(await testLine(page).textContent()).toBe('Testing…');
    await stream(page, runId, [chunk('OK'), 'data: [DONE]']);
    await page.evaluate((id) => window.__fakeShell.endRun(id, 0), runId);
    await eventually(() => testLine(page).textContent()).toMatch(/^2 models listed; coder answered in \d+\.\d s: “OK”\.$/);
    expect(await testLine(page).getAttribute('class')).toContain('provider-test--ok');
    expect((await stored(page, 'compatibleUrl')) ?? null).toBeNull();
  });

  test.each([
    {
      name: 'a server that cannot be reached',
      lists: { 'http://down.test/v1': { code: 1, stderr: 'Could not connect to http://down.test/v1' } },
      url: 'http://down.test/v1',
      shown: 'Listing the models failed: Could not connect to http://down.test/v1',
    },
    {
      name: 'a server with no chat model',
      lists: { 'http://embed.test/v1': listOf('bge-m3-embed') },
      url: 'http://embed.test/v1',
      shown: 'The server answered, but offers no model to chat with.',
    },
  ])('says what failed: $name', async ({ lists, url, shown }) => {
    const page = await start(SETUPS['a connection, no provider'], { modelLists: lists });
    await openCompatibleForm(page, url);
    await eventually(() => testLine(page).textContent()).toBe(shown);
    expect(await testLine(page).getAttribute('class')).toContain('provider-test--failed');
  });

  test('a model that does not answer is named with the reason', async () => {
    const page = await start(SETUPS['a connection, no provider'], { modelLists: { 'http://models.test/v1': listOf('coder') } });
    await openCompatibleForm(page, 'http://models.test/v1');
    const runId = await waitForSpawn(page, 0);
    await page.evaluate((id) => window.__fakeShell.emitLines(id, ['the model crashed'], 'stderr'), runId);
    await page.evaluate((id) => window.__fakeShell.endRun(id, 1), runId);
    await eventually(() => testLine(page).textContent()).toMatch(/^1 model listed, but coder did not answer: /);
  });

  test('an address the form refuses is not tested', async () => {
    const page = await start(SETUPS['a connection, no provider']);
    await openCompatibleForm(page, 'localhost:1234');
    await eventually(() => sheet(page).locator('.form-message').textContent()).toBe(
      'Enter an address that starts with http:// or https://',
    );
    expect(await testLine(page).count()).toBe(0);
    // Only the probes of local servers' ports asked for models.
    expect(await page.evaluate(() => window.__fakeShell.modelRequests.filter((env) => env['IDLE_TIMEOUT_SECONDS'] === undefined).length)).toBe(0);
  });
});

describe('title bar selects', () => {
  async function openOptions(page: Page, select: Locator): Promise<{ text: string; disabled: boolean }[]> {
    await select.click();
    const options = page.locator('[role="option"]');
    await options.first().waitFor();
    return options.evaluateAll((elements) =>
      elements.map((element) => ({ text: element.textContent ?? '', disabled: element.hasAttribute('data-disabled') })),
    );
  }

  const OPENAI_LIST = 'https://api.openai.com/v1';
  const modelList = (...ids: string[]) => ({ stdout: JSON.stringify({ object: 'list', data: ids.map((id) => ({ id })) }) });

  test('with only LM Studio set, a stored OpenAI model gives way to LM Studio and is not offered; a pick is stored', async () => {
    const page = await start({ ...SETUPS.complete, selectedModel: 'gpt-4' });
    expect(await modelSelect(page).textContent()).toBe('LM Studio');
    expect(await openOptions(page, modelSelect(page))).toEqual([
      { text: 'LM Studio', disabled: false },
      { text: 'loaded-model', disabled: false },
    ]);
    await page.getByRole('option', { name: 'loaded-model' }).click();
    await eventually(() => stored(page, 'selectedProvider')).toBe('lm_studio');
    expect(await stored(page, 'selectedModel')).toBe('loaded-model');
    expect(await modelSelect(page).textContent()).toBe('loaded-model');
  });

  test('picking the model shown by default stores it, so a provider set later does not take its place', async () => {
    const page = await start({ databases: [SHOP], selectedModel: '', lmStudioUrl: LM_URL });
    await page.locator('.workspace').waitFor();
    await eventually(() => modelSelect(page).textContent()).toBe('LM Studio');
    await openOptions(page, modelSelect(page));
    await page.getByRole('option', { name: 'LM Studio' }).click();
    await eventually(() => stored(page, 'selectedProvider')).toBe('lm_studio');
    expect(await stored(page, 'selectedModel')).toBe('');
    expect(await modelSelect(page).textContent()).toBe('LM Studio');
  });

  test("a stored model that OpenAI no longer lists is the user's pick: it stays, shown as unavailable", async () => {
    const page = await start(
      { databases: [SHOP], selectedModel: 'gpt-3.5-turbo-1106' },
      { secrets: { [OPENAI_SECRET]: 'sk-1' }, modelLists: { [OPENAI_LIST]: modelList('gpt-4o', 'gpt-5') } },
    );
    await page.locator('.workspace').waitFor();
    await eventually(() => modelSelect(page).textContent()).toBe('gpt-3.5-turbo-1106 (unavailable)');
    expect(await openOptions(page, modelSelect(page))).toEqual([
      { text: 'gpt-4o', disabled: false },
      { text: 'gpt-5', disabled: false },
      { text: 'gpt-3.5-turbo-1106 (unavailable)', disabled: true },
    ]);
  });

  test.each([
    { case: 'OpenAI alone', settings: {}, secrets: { [OPENAI_SECRET]: 'sk-1' }, shown: 'gpt-4o' },
    { case: 'LM Studio alone', settings: { lmStudioUrl: LM_URL }, secrets: {}, shown: 'LM Studio' },
    { case: 'OpenAI and LM Studio', settings: { lmStudioUrl: LM_URL }, secrets: { [OPENAI_SECRET]: 'sk-1' }, shown: 'gpt-4o' },
  ])('with nothing picked yet and $case, the select shows $shown and nothing unavailable', async ({ settings, secrets, shown }) => {
    const page = await start(
      { databases: [SHOP], selectedModel: '', ...settings },
      { secrets, modelLists: { [OPENAI_LIST]: modelList('gpt-4o', 'gpt-5', 'text-embedding-3-small') } },
    );
    await page.locator('.workspace').waitFor();
    await eventually(() => modelSelect(page).textContent()).toBe(shown);
    const options = await openOptions(page, modelSelect(page));
    expect(options.filter(({ text }) => text.endsWith('(unavailable)'))).toEqual([]);
    expect(await stored(page, 'selectedModel')).toBe('');
  });

  test('deleting the provider of the picked model moves the select to the next configured one; the pick stays stored', async () => {
    const page = await start({
      ...SETUPS.complete,
      compatibleUrl: 'http://server.test/v1',
      selectedProvider: 'compatible',
      selectedModel: 'loaded-model',
    });
    expect(await modelSelect(page).textContent()).toBe('loaded-model');
    await pressAll(page, ['Settings', ['OpenAI-compatible server', 'Delete']]);
    await eventually(() => row(page, 'OpenAI-compatible server').getByRole('button').allTextContents()).toEqual(['Configure']);
    await page.keyboard.press('Escape');
    await sheetClosed(page);
    expect(await modelSelect(page).textContent()).toBe('LM Studio');
    expect(await stored(page, 'selectedProvider')).toBe('compatible');
  });

  test('after the compatible server is moved to another address, the select offers only the new server models', async () => {
    const page = await start(
      { databases: [SHOP], compatibleUrl: 'http://first.test/v1', selectedProvider: 'compatible', selectedModel: '' },
      { modelLists: { 'http://first.test/v1': modelList('first-coder'), 'http://second.test/v1': modelList('second-coder') } },
    );
    expect(await openOptions(page, modelSelect(page))).toEqual([
      { text: 'OpenAI-compatible server', disabled: false },
      { text: 'first-coder', disabled: false },
    ]);
    await page.keyboard.press('Escape');

    await pressAll(page, ['Settings', ['OpenAI-compatible server', 'Edit']]);
    await field(page, 'Base URL').fill('http://second.test/v1');
    await field(page, 'API Key (optional)').fill('second-key');
    await saveButton(page).click();
    await waitForTitle(page, 'Settings');
    await page.keyboard.press('Escape');
    await sheetClosed(page);
    // The open list follows the directory: it shows the new server's models once they came.
    await modelSelect(page).click();
    await eventually(() => page.locator('[role="option"]').allTextContents()).toEqual([
      'OpenAI-compatible server',
      'second-coder',
    ]);
    const lastRequest = await page.evaluate(() => window.__fakeShell.modelRequests.at(-1));
    expect(lastRequest).toMatchObject({ API_BASE_URL: 'http://second.test/v1', API_KEY: 'second-key' });
  });

  test('the database select names connections by label or host; a stale activeDatabaseId shows the first until one is picked', async () => {
    const page = await start({
      ...SETUPS.complete,
      databases: [
        connection('prod', { label: 'Production', host: 'prod.example.com' }),
        withoutLabel(connection('replica', { host: '10.0.0.7' })),
        connection('scratch', { label: '', host: 'scratch.local' }),
      ],
      activeDatabaseId: 'deleted-long-ago',
    });
    expect(await databaseSelect(page).textContent()).toBe('Production');
    expect(await openOptions(page, databaseSelect(page))).toEqual([
      { text: 'Production', disabled: false },
      { text: '10.0.0.7', disabled: false },
      { text: 'scratch.local', disabled: false },
    ]);
    expect(await stored(page, 'activeDatabaseId')).toBe('deleted-long-ago');

    await page.getByRole('option', { name: '10.0.0.7' }).click();
    await eventually(() => stored(page, 'activeDatabaseId')).toBe('replica');
    expect(await databaseSelect(page).textContent()).toBe('10.0.0.7');
  });
});

describe('result limits', () => {
  const limitBox = (page: Page, title: string) => sheet(page).getByRole('textbox', { name: title, exact: true });
  const messageOf = (page: Page, title: string) => row(page, title).locator('.list-row__message');

  const ROWS = 'Enter a whole number of rows from 1 to 1,000,000,000';
  const MEGABYTES = 'Enter a whole number of megabytes from 1 to 1,000,000';
  const SECONDS = 'Enter a whole number of seconds from 2 to 3,600';
  const before = { resultRowLimit: 500, resultSizeLimitMb: 64, connectTimeoutSeconds: 10 } as const;
  test.each([
    ['Row limit', 'resultRowLimit', '1.5', ROWS],
    ['Row limit', 'resultRowLimit', '1000000001', ROWS],
    ['Size limit (MB)', 'resultSizeLimitMb', '999999999999999', MEGABYTES],
    ['Size limit (MB)', 'resultSizeLimitMb', '1e3', MEGABYTES],
    ['Connect timeout (s)', 'connectTimeoutSeconds', '1', SECONDS],
    ['Connect timeout (s)', 'connectTimeoutSeconds', '3601', SECONDS],
  ] as const)('%s "%s" shows its message and is never saved', async (title, key, typed, message) => {
    const page = await start({ ...SETUPS.complete, ...before });
    await press(page, 'Settings');
    const box = limitBox(page, title);
    await box.fill('');
    await page.keyboard.type(typed);
    await eventually(() => messageOf(page, title).textContent()).toBe(message);
    expect(await box.getAttribute('aria-invalid')).toBe('true');
    await page.keyboard.press('Tab');
    expect(await box.inputValue()).toBe(typed);
    await page.keyboard.press('Escape');
    await sheetClosed(page);
    expect(await stored(page, key)).toBe(before[key]);
  });

  test('a whole number is saved when the box is left, or when the sheet closes while it has the focus', async () => {
    const page = await start({ ...SETUPS.complete, resultRowLimit: 500, resultSizeLimitMb: 64 });
    await press(page, 'Settings');
    await limitBox(page, 'Row limit').fill('2500');
    expect(await messageOf(page, 'Row limit').count()).toBe(0);
    await page.keyboard.press('Tab');
    await eventually(() => stored(page, 'resultRowLimit')).toBe(2500);

    await limitBox(page, 'Size limit (MB)').fill('1000000');
    await page.keyboard.press('Escape');
    await sheetClosed(page);
    await eventually(() => stored(page, 'resultSizeLimitMb')).toBe(1_000_000);

    await press(page, 'Settings');
    await limitBox(page, 'Connect timeout (s)').fill('30');
    await page.keyboard.press('Enter');
    await eventually(() => stored(page, 'connectTimeoutSeconds')).toBe(30);
  });
});

describe('The settings\' switches', () => {
  const analytics = (page: Page) => sheet(page).getByRole('switch', { name: 'Help improve Corvane' });

  test.each([
    { title: 'Auto-fix generated queries', key: 'autoFixQueries' },
    { title: 'Examples from your history', key: 'examplesFromHistory' },
  ] as const)('$title follows $key and writes each toggle to config.json', async ({ title, key }) => {
    const page = await start({ ...SETUPS.complete, [key]: true });
    await press(page, 'Settings');
    const toggle = sheet(page).getByRole('switch', { name: title });
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    for (const expected of [false, true]) {
      await toggle.click();
      expect(await toggle.getAttribute('aria-checked')).toBe(String(expected));
      await eventually(() => stored(page, key)).toBe(expected);
    }
  });

  test.each([
    { stored: 'true', toggled: 'false' },
    { stored: 'false', toggled: 'true' },
  ])('"Help improve Corvane" shows the stored "$stored" and writes "$toggled" at once', async ({ stored: value, toggled }) => {
    const page = await start(SETUPS.complete, { store: { 'enable-analytics': value } });
    await press(page, 'Settings');
    await eventually(() => analytics(page).getAttribute('aria-checked')).toBe(value);
    await analytics(page).click();
    await eventually(() => page.evaluate(() => window.__fakeShell.storeValues.get('enable-analytics'))).toBe(toggled);
    expect(await analytics(page).getAttribute('aria-checked')).toBe(toggled);
    await analytics(page).click();
    await eventually(() => page.evaluate(() => window.__fakeShell.storeValues.get('enable-analytics'))).toBe(value);
  });
});
