// "Try a sample database" in the welcome checklist and the settings, and
// "Remove sample database" behind its confirmation, in the built page against
// a fake host that plays the sample database's service.
import type { Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import type { DatabaseConnection } from '../core/settings/document';
import { connection, eventually, sheet, useAppPages } from './support/appPages';
import { CONFIG_PATH } from './support/browser';

const start = useAppPages();

const LM_URL = 'http://127.0.0.1:1234';
const SAMPLE_SECRET = 'database-password:sample';
const MISSING_SERVER =
  "The sample database needs PostgreSQL's server, which is not installed: install the package postgresql " +
  '(sudo apt install postgresql), then try again.';

const SAMPLE: DatabaseConnection = {
  id: 'sample',
  label: 'Sample',
  host: '/run/user/1000/dev.corvane.app/sample',
  port: 5432,
  user: 'corvane',
  password: '',
  database: 'chinook',
  ssl: false,
  allowChanges: false,
};

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const sampleCalls = (page: Page) =>
  page.evaluate(() => ({ starts: window.__fakeShell.sampleStarts, removals: window.__fakeShell.sampleRemovals }));
const storedDatabases = (page: Page) =>
  page.evaluate(() => (window.__fakeShell.config()?.databases ?? []) as DatabaseConnection[]);
const secret = (page: Page) => page.evaluate((name) => window.__fakeShell.secretValues.get(name) ?? null, SAMPLE_SECRET);

describe('the welcome checklist', () => {
  test.each([
    {
      outcome: 'the host makes the sample: its connection is added, active and read-only, its password in the keyring',
      failure: null,
    },
    { outcome: 'the server is not installed: the sentence saying what to install, and nothing added', failure: MISSING_SERVER },
  ])('Try a sample database, when $outcome', async ({ failure }) => {
    const page = await start(null);
    await page.evaluate((words) => (window.__fakeShell.sampleFailure = words), failure);
    await button(page, 'Try a sample database').click();

    if (failure !== null) {
      await expect.poll(() => page.getByRole('alert').textContent()).toBe(failure);
      expect(await button(page, 'Try a sample database').isEnabled()).toBe(true);
      expect(await storedDatabases(page)).toEqual([]);
      expect(await secret(page)).toBeNull();
      expect((await sampleCalls(page)).starts).toBe(1);
      return;
    }
    await button(page, 'Edit database').waitFor();
    expect(await storedDatabases(page)).toEqual([SAMPLE]);
    await eventually(() => page.evaluate(() => window.__fakeShell.config()?.activeDatabaseId)).toBe('sample');
    await eventually(() => secret(page)).toBe('5a3e0c9d');
    const configText = await page.evaluate((path) => window.__fakeShell.files.get(path) ?? '', CONFIG_PATH);
    expect(configText).not.toContain('5a3e0c9d');
    // Offered only while there is no sample.
    expect(await button(page, 'Try a sample database').count()).toBe(0);
  });
});

describe('the settings', () => {
  test('the sample is removed only after the confirmation, and can be tried again', async () => {
    const page = await start(
      { databases: [connection('shop', { label: 'Shop' }), SAMPLE], lmStudioUrl: LM_URL, activeDatabaseId: 'sample' },
      { secrets: { [SAMPLE_SECRET]: 'kept-secret' } },
    );
    await page.evaluate(() => (window.__fakeShell.sampleMade = true));
    await page.getByRole('button', { name: 'Settings' }).click();
    const sampleRow = sheet(page).locator('.list-row').filter({ has: page.locator('.list-row__title:text-is("Sample")') });
    // Made already: no offer beside Add.
    expect(await sheet(page).getByRole('button', { name: 'Try a sample database', exact: true }).count()).toBe(0);

    await sampleRow.getByRole('button', { name: 'Remove sample database', exact: true }).click();
    const confirmation = sheet(page).getByRole('group', { name: 'Remove sample database' });
    expect(await confirmation.textContent()).toContain('Delete the sample database and its folder?');
    await confirmation.getByRole('button', { name: 'Cancel', exact: true }).click();
    expect((await sampleCalls(page)).removals).toBe(0);
    expect((await storedDatabases(page)).map((saved) => saved.id)).toEqual(['shop', 'sample']);

    await sampleRow.getByRole('button', { name: 'Remove sample database', exact: true }).click();
    await confirmation.getByRole('button', { name: 'Remove', exact: true }).click();
    await sampleRow.waitFor({ state: 'detached' });
    expect((await sampleCalls(page)).removals).toBe(1);
    expect((await storedDatabases(page)).map((saved) => saved.id)).toEqual(['shop']);
    await eventually(() => secret(page)).toBeNull();

    // Beside Add again; a new try gets a new password from the host.
    await sheet(page).getByRole('button', { name: 'Try a sample database', exact: true }).click();
    await sampleRow.waitFor();
    await eventually(() => secret(page)).toBe('5a3e0c9d');
  });
});
