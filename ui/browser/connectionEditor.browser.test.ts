// The connection editor in the built page against a fake host: what a new
// connection starts from (clipboard or defaults), the field rules on Save,
// editing in place and the SSL switch.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, test } from 'vitest';

import type { DatabaseConnection } from '../core/settings/document';
import { connection, eventually, field, saveButton, sheet, useAppPages } from './support/appPages';

const start = useAppPages();

const MIN_ONE = 'String must contain at least 1 character(s)';
const MAX_THIRTY = 'String must contain at most 30 character(s)';

const sslSwitch = (page: Page) => field(page, 'Use SSL?');
const messageUnder = (page: Page, label: string) =>
  sheet(page)
    .locator('.form-item', { has: page.getByLabel(label, { exact: true }) })
    .locator('.form-message');
const isFocused = (locator: Locator) => locator.evaluate((element) => element === document.activeElement);
const sheetClosed = (page: Page) => sheet(page).waitFor({ state: 'detached' });

async function storedDatabases(page: Page): Promise<DatabaseConnection[] | undefined> {
  return (await page.evaluate(() => window.__fakeShell.config()))?.['databases'] as DatabaseConnection[] | undefined;
}

// A first connection, from the checklist: the editor starts empty of a connection.
async function openNewConnection(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Add a database', exact: true }).click();
  await field(page, 'Host').waitFor();
}

const TEXT_FIELDS = ['Nickname', 'Host', 'Port', 'User', 'Password', 'Database'] as const;

interface Shown {
  values: Record<(typeof TEXT_FIELDS)[number], string>;
  ssl: string | null;
}

async function shownValues(page: Page): Promise<Shown> {
  const values = {} as Shown['values'];
  for (const label of TEXT_FIELDS) values[label] = await field(page, label).inputValue();
  return { values, ssl: await sslSwitch(page).getAttribute('aria-checked') };
}

const DEFAULTS: Shown = {
  values: { Nickname: '', Host: 'localhost', Port: '5432', User: 'root', Password: '', Database: '' },
  ssl: 'false',
};

const SALES: Shown = {
  values: { Nickname: '', Host: 'db.example.com', Port: '6543', User: 'alice', Password: 's3cret', Database: 'sales' },
  ssl: 'true',
};

const SALES_URL = 'postgresql://alice:s3cret@db.example.com:6543/sales';

// A URL of exactly `length` characters (the limit is 1000): the database name fills the rest.
function urlOfLength(length: number): string {
  return SALES_URL + 'd'.repeat(length - SALES_URL.length);
}

describe('a new connection', () => {
  test.each([
    {
      case: 'a postgresql URL with ssl=true',
      clipboard: 'postgresql://alice:s3cret@db.example.com:6543/sales?ssl=true',
      shown: SALES,
    },
    {
      case: 'the scheme in capitals',
      clipboard: 'POSTGRES://alice:s3cret@db.example.com:6543/sales?ssl=true',
      shown: SALES,
    },
    { case: 'an http URL', clipboard: 'http://alice:s3cret@db.example.com:6543/sales?ssl=true', shown: DEFAULTS },
    {
      case: 'sslmode=require without ssl',
      clipboard: 'postgresql://alice:s3cret@db.example.com:6543/sales?sslmode=require',
      shown: SALES,
    },
    {
      case: 'sslmode=disable',
      clipboard: 'postgresql://alice:s3cret@db.example.com:6543/sales?sslmode=disable',
      shown: { ...SALES, ssl: 'false' },
    },
    {
      case: 'percent escapes in the password',
      clipboard: 'postgresql://alice:p%40ss%2Fword@db.example.com:6543/sales',
      shown: { values: { ...SALES.values, Password: 'p@ss/word' }, ssl: 'false' },
    },
    {
      case: 'percent escapes in the user and database',
      clipboard: 'postgresql://al%20ice:s3cret@db.example.com:6543/sa%2Dles%C3%A9',
      shown: { values: { ...SALES.values, User: 'al ice', Database: 'sa-lesé' }, ssl: 'false' },
    },
    {
      case: 'a URL of 1000 characters',
      clipboard: urlOfLength(1000),
      shown: {
        values: { ...SALES.values, Database: urlOfLength(1000).slice(SALES_URL.indexOf('sales')) },
        ssl: 'false',
      },
    },
    { case: 'a URL of 1001 characters', clipboard: urlOfLength(1001), shown: DEFAULTS },
    { case: 'plain text', clipboard: 'not a URL at all', shown: DEFAULTS },
    { case: 'an empty text', clipboard: '', shown: DEFAULTS },
    { case: 'no text', clipboard: null, shown: DEFAULTS },
  ])('clipboard holding $case', async ({ clipboard, shown }) => {
    const page = await start({}, { clipboard });
    await openNewConnection(page);
    expect(await shownValues(page)).toEqual(shown);
  });

  test('a URL asking for verify-ca turns on both switches, shows its CA file and saves verify-full', async () => {
    const page = await start({}, { clipboard: `${SALES_URL}?sslmode=verify-ca&sslrootcert=%2Fcerts%2Fca.crt` });
    await openNewConnection(page);
    expect(await sslSwitch(page).getAttribute('aria-checked')).toBe('true');
    const verify = field(page, "Verify the server's certificate and name (verify-full)");
    expect(await verify.getAttribute('aria-checked')).toBe('true');
    expect(await field(page, 'CA file (optional)').inputValue()).toBe('/certs/ca.crt');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(async () => (await storedDatabases(page))?.map(({ ssl, sslMode, sslRootCert }) => ({ ssl, sslMode, sslRootCert }))).toEqual([
      { ssl: true, sslMode: 'verify-full', sslRootCert: '/certs/ca.crt' },
    ]);
  });

  test('a URL with a client certificate and key shows them under SSL and saves them; the passphrase only in the credential store', async () => {
    const page = await start({}, { clipboard: `${SALES_URL}?sslcert=%2Fc%2Fme.crt&sslkey=%2Fc%2Fme.key&sslpassword=k3y` });
    await openNewConnection(page);
    expect(await sslSwitch(page).getAttribute('aria-checked')).toBe('true');
    expect(await field(page, 'Client certificate (optional)').inputValue()).toBe('/c/me.crt');
    expect(await field(page, 'Client key (optional)').inputValue()).toBe('/c/me.key');
    expect(await field(page, 'Key passphrase (optional)').getAttribute('type')).toBe('password');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(async () => (await storedDatabases(page))?.map(({ sslCert, sslKey }) => ({ sslCert, sslKey }))).toEqual([
      { sslCert: '/c/me.crt', sslKey: '/c/me.key' },
    ]);
    const id = (await storedDatabases(page))![0]!.id;
    await eventually(() =>
      page.evaluate((n) => window.__fakeShell.secretValues.get(n) ?? null, `database-ssl-key-password:${id}`),
    ).toBe('k3y');
    expect(JSON.stringify(await page.evaluate(() => window.__fakeShell.config()))).not.toContain('k3y');
  });

  test('the defaults stand in the boxes, the empty ones show placeholders, and no box takes the focus', async () => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    const placeholders: Record<string, string | null> = {};
    for (const label of TEXT_FIELDS) placeholders[label] = await field(page, label).getAttribute('placeholder');
    expect(placeholders).toEqual({
      Nickname: 'Production',
      Host: 'localhost',
      Port: '5432',
      User: 'root',
      Password: 'password',
      Database: 'postgres',
    });
    expect(await field(page, 'Password').getAttribute('type')).toBe('password');
    expect(await page.evaluate(() => document.activeElement?.tagName)).not.toBe('INPUT');
  });

  test('Save with the Database box empty shows the message under it, focuses it and writes nothing', async () => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    await saveButton(page).click();
    await eventually(() => messageUnder(page, 'Database').textContent()).toBe(MIN_ONE);
    expect(await sheet(page).locator('.form-message').count()).toBe(1);
    expect(await isFocused(field(page, 'Database'))).toBe(true);

    // Typing a name clears the message; Return in a box saves.
    await page.keyboard.type('sales');
    await eventually(() => messageUnder(page, 'Database').count()).toBe(0);
    await page.keyboard.press('Enter');
    await sheetClosed(page);
    await eventually(async () => (await storedDatabases(page))?.map((saved) => saved.database)).toEqual(['sales']);
  });

  test.each([
    { length: 31, saved: false },
    { length: 30, saved: true },
  ])('a nickname of $length characters: saved $saved', async ({ length, saved }) => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    const nickname = 'n'.repeat(length);
    await field(page, 'Nickname').fill(nickname);
    await field(page, 'Database').fill('sales');
    await saveButton(page).click();
    if (saved) {
      await sheetClosed(page);
      await eventually(async () => (await storedDatabases(page))?.map((stored) => stored.label)).toEqual([nickname]);
      return;
    }
    await eventually(() => messageUnder(page, 'Nickname').textContent()).toBe(MAX_THIRTY);
    expect(await isFocused(field(page, 'Nickname'))).toBe(true);
    expect(await storedDatabases(page)).toEqual([]);
  });

  test.each(['99999', '0', '-1', '1e3'])('the port %j is refused under its box and nothing is written', async (port) => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    await field(page, 'Database').fill('sales');
    await field(page, 'Port').fill(port);
    expect(await field(page, 'Port').inputValue()).toBe(port);
    await saveButton(page).click();
    await eventually(() => messageUnder(page, 'Port').textContent()).toBe('Enter a port number from 1 to 65535');
    expect(await isFocused(field(page, 'Port'))).toBe(true);
    expect(await storedDatabases(page)).toEqual([]);

    await field(page, 'Port').fill('6543');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(async () => (await storedDatabases(page))?.map((saved) => saved.port)).toEqual([6543]);
  });

  test('pressing the "Use SSL?" label toggles the switch, and Save stores its state', async () => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    const label = sheet(page).locator('label', { hasText: 'Use SSL?' });
    for (const expected of ['true', 'false', 'true']) {
      await label.click();
      expect(await sslSwitch(page).getAttribute('aria-checked')).toBe(expected);
    }
    await field(page, 'Database').fill('secure');
    await saveButton(page).click();
    await sheetClosed(page);
    await eventually(async () => (await storedDatabases(page))?.map((stored) => stored.ssl)).toEqual([true]);
  });
});

describe('leaving a form with typed changes', () => {
  const question = (page: Page) => sheet(page).getByRole('alert').filter({ hasText: 'Discard the changes to this connection?' });
  const button = (page: Page, name: string) => sheet(page).getByRole('button', { name, exact: true });
  const pressOutside = (page: Page) => page.locator('.sheet-overlay').click({ position: { x: 40, y: 450 } });

  test.each([
    { how: 'Escape', leave: (page: Page) => page.keyboard.press('Escape') },
    { how: 'a press outside', leave: pressOutside },
  ])('an untouched form closes at once on $how', async ({ leave }) => {
    const page = await start({}, { clipboard: SALES_URL });
    await openNewConnection(page);
    await leave(page);
    await sheetClosed(page);
    expect(await storedDatabases(page)).toEqual([]);
  });

  test('Escape and a press outside ask first; Keep editing keeps the text, Escape again discards it', async () => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    await field(page, 'Database').fill('half');
    await page.keyboard.press('Escape');
    await question(page).waitFor();
    await button(page, 'Keep editing').click();
    await question(page).waitFor({ state: 'detached' });
    expect(await field(page, 'Database').inputValue()).toBe('half');

    await pressOutside(page);
    await question(page).waitFor();
    // A second press outside is no answer: the question and the form stay.
    await pressOutside(page);
    expect(await question(page).count()).toBe(1);
    expect(await field(page, 'Database').inputValue()).toBe('half');

    await page.keyboard.press('Escape');
    await sheetClosed(page);
    expect(await storedDatabases(page)).toEqual([]);
    await openNewConnection(page);
    expect(await field(page, 'Database').inputValue()).toBe('');
  });

  test('Back asks too; Discard returns to the overview with the connection as stored', async () => {
    const page = await start({ databases: [connection('alpha', { label: 'Alpha' })], lmStudioUrl: 'http://127.0.0.1:1234' });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await sheet(page).locator('.list-row').filter({ hasText: 'Alpha' }).getByRole('button', { name: 'Edit' }).click();
    await sslSwitch(page).click();
    await button(page, '← Back').click();
    await question(page).waitFor();
    await button(page, 'Discard').click();
    await eventually(() => sheet(page).locator('h2.sheet-title').textContent()).toBe('Settings');
    expect(await question(page).count()).toBe(0);
    expect(await storedDatabases(page)).toEqual([connection('alpha', { label: 'Alpha' })]);
  });
});

describe('editing a connection', () => {
  test('the second of three is saved in its place with its old id; the others stay as they were', async () => {
    const alpha = connection('alpha', { label: 'Alpha' });
    const beta = connection('beta', { label: 'Beta', host: 'beta.internal', port: 5433, ssl: true });
    const gamma = connection('gamma', { host: 'gamma.internal' });
    const page = await start({ databases: [alpha, beta, gamma], lmStudioUrl: 'http://127.0.0.1:1234' });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await sheet(page)
      .locator('.list-row')
      .filter({ has: page.locator('.list-row__title:text-is("Beta")') })
      .getByRole('button', { name: 'Edit' })
      .click();
    expect((await shownValues(page)).values).toMatchObject({ Nickname: 'Beta', Host: 'beta.internal', Port: '5433' });

    await field(page, 'Nickname').fill('Beta renamed');
    await field(page, 'Port').fill('6000');
    await saveButton(page).click();
    await eventually(() => sheet(page).locator('h2.sheet-title').textContent()).toBe('Settings');
    expect(await sheet(page).locator('.list-section').first().locator('.list-row__title').allTextContents()).toEqual([
      'Alpha',
      'Beta renamed',
      'gamma',
    ]);
    await eventually(() => storedDatabases(page)).toEqual([
      alpha,
      // Saved by this version: the connection now says whether it allows changes and how TLS is checked.
      {
        ...beta,
        label: 'Beta renamed',
        port: 6000,
        allowChanges: false,
        confirmChanges: true,
        sslMode: 'require',
        sslRootCert: '',
        service: '',
        sslCert: '',
        sslKey: '',
      },
      gamma,
    ]);
  });
});

describe('Test connection', () => {
  const testButton = (page: Page) => sheet(page).getByRole('button', { name: 'Test connection', exact: true });
  const testResult = (page: Page) => sheet(page).getByRole('status', { name: 'Connection test' });
  const testRuns = (page: Page) => page.evaluate(() => window.__fakeShell.connectionTests);

  test.each([
    {
      case: 'a read-only connection over TLS',
      allowChanges: false,
      answer: {
        stdout: JSON.stringify({
          connected: true, serverVersion: '16.4 (Debian 16.4-1)', user: 'alice', database: 'sales', readOnly: true,
          inRecovery: false, tls: true, connectMs: 21, totalMs: 23, error: null,
        }),
      },
      shown: [
        'Connected in 23 ms, encrypted.',
        'PostgreSQL 16.4 (Debian 16.4-1), as alice on sales.',
        'Queries run read-only: this connection does not allow changes.',
      ],
      failed: false,
    },
    {
      case: 'a connection that allows changes, to a standby',
      allowChanges: true,
      answer: {
        stdout: JSON.stringify({
          connected: true, serverVersion: '15.2', user: 'alice', database: 'sales', readOnly: true,
          inRecovery: true, tls: false, connectMs: 5, totalMs: 6, error: null,
        }),
      },
      shown: ['Connected in 6 ms, not encrypted.', 'PostgreSQL 15.2, as alice on sales.', 'Queries run read-only: the server is a standby.'],
      failed: false,
    },
    {
      case: 'a wrong password',
      allowChanges: false,
      answer: {
        stdout: JSON.stringify({
          connected: false, serverVersion: null, user: null, database: null, readOnly: null, inRecovery: null, tls: null,
          connectMs: null, totalMs: null,
          error: 'connection to server at "db.example.com" (10.0.0.5), port 6543 failed: FATAL:  password authentication failed for user "alice"',
        }),
      },
      shown: [
        'Could not connect: connection to server at "db.example.com" (10.0.0.5), port 6543 failed: FATAL:  password authentication failed for user "alice"',
      ],
      failed: true,
    },
    {
      case: 'a worker that could not start its work',
      allowChanges: false,
      answer: { code: 1, stdout: '', stderr: '2026/12/18 10:00:00 Invalid value for CONNECT_TIMEOUT' },
      shown: ['2026/12/18 10:00:00 Invalid value for CONNECT_TIMEOUT'],
      failed: true,
    },
  ])('$case: the typed values are tested unsaved and the answer shown in words', async ({ allowChanges, answer, shown, failed }) => {
    const page = await start({}, { clipboard: `${SALES_URL}?sslmode=require` });
    await openNewConnection(page);
    await page.evaluate((a) => window.__fakeShell.connectionTestAnswers.push(a), answer);
    if (allowChanges) await sheet(page).locator('label', { hasText: 'Allow changes to data' }).click();
    await testButton(page).click();
    await eventually(() => testResult(page).locator('p').allTextContents()).toEqual(shown);
    expect(await testResult(page).evaluate((element) => element.classList.contains('connection-editor__test--failed'))).toBe(failed);
    // What Execute would connect with, from the boxes as they stand.
    expect(await testRuns(page)).toEqual([
      {
        CMD_TO_RUN: 'testConnection',
        DB_URL: "user='alice' host='db.example.com' port='6543' dbname='sales' sslmode='require' password='s3cret'",
        CONNECT_TIMEOUT: '10',
        ...(allowChanges ? {} : { DB_READ_ONLY: '1' }),
      },
    ]);
    // Testing saves nothing and leaves the form open.
    expect(await storedDatabases(page)).toEqual([]);
    expect(await field(page, 'Database').inputValue()).toBe('sales');
  });

  test('a form the rules refuse is not tested: the message shows under its box', async () => {
    const page = await start({}, { clipboard: '' });
    await openNewConnection(page);
    await testButton(page).click();
    await eventually(() => messageUnder(page, 'Database').textContent()).toBe(MIN_ONE);
    expect(await testRuns(page)).toEqual([]);
    expect(await testResult(page).count()).toBe(0);
  });

  test('a saved connection is tested with what is typed over it', async () => {
    const saved = connection('sales', { host: 'old.example.com', database: 'sales', user: 'alice', allowChanges: true });
    const page = await start({ databases: [saved] });
    await page.getByRole('button', { name: 'Edit database', exact: true }).click();
    await field(page, 'Host').fill('new.example.com');
    await testButton(page).click();
    await eventually(async () => (await testRuns(page)).map((env) => [env['DB_URL'], env['DB_READ_ONLY']])).toEqual([
      ["user='alice' host='new.example.com' port='5432' dbname='sales' sslmode='disable'", undefined],
    ]);
    await testResult(page).waitFor();
    expect(await storedDatabases(page)).toEqual([saved]);
  });
});

describe('Import from this machine', () => {
  const found = (fields: Record<string, unknown>) => ({
    source: 'pgpass',
    service: null,
    host: 'db.example.com',
    port: '5432',
    database: 'sales',
    user: 'alice',
    password: null,
    sslMode: null,
    sslRootCert: null,
    sslCert: null,
    sslKey: null,
    ...fields,
  });
  const offers = (page: Page) => sheet(page).getByRole('list', { name: 'Connections on this machine' }).getByRole('listitem');
  const openImport = async (page: Page) => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await sheet(page).getByRole('button', { name: 'Import from this machine', exact: true }).click();
  };

  test('each connection is offered once; an import saves it with its password in the credential store only', async () => {
    const saved = connection('sales', { host: 'db.example.com', user: 'alice', database: 'sales' });
    const page = await start(
      { databases: [saved], lmStudioUrl: 'http://127.0.0.1:1234' },
      {
        machineConnections: {
          connections: [
            found({ source: 'service', service: 'reporting', port: '6543', password: 'rep-secret', sslMode: 'verify-full', sslRootCert: '/c/ca.crt' }),
            found({}),
            found({ source: 'environment', user: 'bob', database: 'hr', host: 'pg.local' }),
          ],
          notes: ['/home/user/.pgpass was not read: its group or others may use it, so libpq ignores it too (chmod 600 makes it usable)'],
        },
      },
    );
    await openImport(page);
    // The saved sales connection is not offered again.
    await eventually(() => offers(page).locator('.import-connections__title').allTextContents()).toEqual(['reporting', 'hr on pg.local']);
    expect(await sheet(page).locator('.import-connections__note').allTextContents()).toEqual([
      '/home/user/.pgpass was not read: its group or others may use it, so libpq ignores it too (chmod 600 makes it usable)',
    ]);

    await sheet(page).getByRole('button', { name: 'Import reporting', exact: true }).click();
    await eventually(() => offers(page).locator('.import-connections__title').allTextContents()).toEqual(['hr on pg.local']);
    await eventually(async () => (await storedDatabases(page))?.length).toBe(2);
    const imported = (await storedDatabases(page))![1]!;
    expect(imported).toMatchObject({
      label: 'reporting',
      host: 'db.example.com',
      port: 6543,
      user: 'alice',
      password: '',
      database: 'sales',
      ssl: true,
      sslMode: 'verify-full',
      sslRootCert: '/c/ca.crt',
      service: 'reporting',
      allowChanges: false,
    });
    const secretOf = (name: string) => page.evaluate((n) => window.__fakeShell.secretValues.get(n) ?? null, name);
    await eventually(() => secretOf(`database-password:${imported.id}`)).toBe('rep-secret');
    expect(JSON.stringify(await page.evaluate(() => window.__fakeShell.config()))).not.toContain('rep-secret');
  });

  test('nothing found says so', async () => {
    const page = await start({ lmStudioUrl: 'http://127.0.0.1:1234', databases: [connection('x')] });
    await openImport(page);
    await eventually(() => sheet(page).locator('.import-connections__empty').textContent()).toBe(
      'Nothing new to import: no service file, password file entry or PG* variable names a connection that is not saved already.',
    );
  });
});
