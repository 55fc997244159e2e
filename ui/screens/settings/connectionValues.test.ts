import { describe, expect, it } from 'vitest';

import type { DatabaseConnection } from '../../core/settings/document';
import {
  connectionFromUrl,
  connectionSchema,
  defaultConnectionValues,
  defaultSshValues,
  makeConnectionId,
  savedConnections,
  valuesOf,
  type ConnectionFormValues,
  type ConnectionValues,
} from './connectionValues';

const SALES_URL = 'postgresql://alice:s3cret@db.example.com:6543/sales?ssl=true';

const sales: ConnectionValues = {
  label: '',
  host: 'db.example.com',
  port: 6543,
  user: 'alice',
  password: 's3cret',
  database: 'sales',
  ssl: true,
  sslMode: 'require',
  sslRootCert: '',
  sslCert: '',
  sslKey: '',
  sslKeyPassword: '',
  service: '',
  allowChanges: false,
  confirmChanges: true,
  ssh: defaultSshValues(),
};

// The record a save writes for values without a tunnel.
function directRecord(id: string, values: ConnectionValues): DatabaseConnection {
  const { ssh: _tunnelOff, ...direct } = values;
  return { id, ...direct };
}

describe('connectionFromUrl', () => {
  it.each<[string, string, Partial<ConnectionValues>]>([
    ['a postgresql URL fills every field but the nickname', SALES_URL, sales],
    ['the scheme in capitals is accepted', SALES_URL.replace('postgresql', 'POSTGRES'), sales],
    ['the short scheme is accepted', 'postgres://bob@h:5433/db', { host: 'h', port: 5433, user: 'bob', password: '' }],
    ['ssl other than "true" leaves SSL off', 'postgres://u:p@h:1/db?ssl=1', { ssl: false }],
    ['a URL never allows changes', 'postgres://u:p@h:1/db?ssl=true', { allowChanges: false, sslMode: 'require' }],
    ['a percent escape in the password is decoded', 'postgresql://me:p%40ss@host/db', { user: 'me', password: 'p@ss' }],
    ['percent escapes in the user and database are decoded', 'postgres://a%20b@h:1/x%2Fy', { user: 'a b', database: 'x/y' }],
    ['a UTF-8 escape is one character', 'postgres://u:%C3%A9t%C3%A9@h/db', { password: 'été' }],
    ['a malformed escape stays as written', 'postgres://u:100%@h/db%zz', { password: '100%', database: 'db%zz' }],
    ['the path after the first slash is the database', 'postgres://u@h:1/sales/2024', { database: 'sales/2024' }],
    ['no path gives an empty database', 'postgres://u@h:1', { database: '' }],
    ['no port gives the default port', 'postgres://u:p@h/db', { port: 5432 }],
    ['the host keeps its case', 'postgres://u@DB.Example.com/db', { host: 'DB.Example.com' }],
    ['a service name is kept for libpq', 'postgres://u@h/db?service=sales', { service: 'sales' }],
    ['exactly 1000 characters are read', `postgres://u@h/${'d'.repeat(985)}`, { database: 'd'.repeat(985) }],
  ])('%s', (_case, text, expected) => {
    expect(connectionFromUrl(text)).toMatchObject({ label: '', ...expected });
  });

  // Off, encrypted (require) or verified (verify-full): the strongest any parameter asks for.
  const OFF = { ssl: false, sslMode: 'require' };
  const ENCRYPTED = { ssl: true, sslMode: 'require' };
  const VERIFIED = { ssl: true, sslMode: 'verify-full' };
  it.each<[string, object]>([
    ['', OFF],
    ['?sslmode=disable', OFF],
    ['?sslmode=allow', ENCRYPTED],
    ['?sslmode=prefer', ENCRYPTED],
    ['?sslmode=require', ENCRYPTED],
    ['?sslmode=REQUIRE', ENCRYPTED],
    ['?sslmode=verify-ca', VERIFIED],
    ['?sslmode=verify-full', VERIFIED],
    ['?sslmode=something-new', ENCRYPTED],
    ['?ssl=true', ENCRYPTED],
    ['?ssl=false', OFF],
    ['?requiressl=1', ENCRYPTED],
    ['?ssl=true&sslmode=verify-ca', VERIFIED],
    ['?sslmode=disable&ssl=true', ENCRYPTED],
    ['?sslrootcert=/etc/ssl/db-ca.crt', { ...VERIFIED, sslRootCert: '/etc/ssl/db-ca.crt' }],
    ['?sslmode=require&sslrootcert=%2Fhome%2Fu%2Fca.crt', { ...VERIFIED, sslRootCert: '/home/u/ca.crt' }],
    ['?sslmode=disable&sslrootcert=ca.crt', { ...VERIFIED, sslRootCert: 'ca.crt' }],
    ['?sslmode=verify-full&sslrootcert=system', { ...VERIFIED, sslRootCert: 'system' }],
    ['?sslmode=verify-full', { ...VERIFIED, sslRootCert: '' }],
    ['?sslcert=%2Fc%2Fme.crt&sslkey=%2Fc%2Fme.key', { ...ENCRYPTED, sslCert: '/c/me.crt', sslKey: '/c/me.key' }],
    [
      '?sslmode=verify-full&sslrootcert=/c/ca.crt&sslcert=/c/me.crt&sslkey=/c/me.key&sslpassword=k%3Ay',
      { ...VERIFIED, sslRootCert: '/c/ca.crt', sslCert: '/c/me.crt', sslKey: '/c/me.key', sslKeyPassword: 'k:y' },
    ],
    ['?sslmode=disable&sslkey=me.key', { ...ENCRYPTED, sslKey: 'me.key' }],
  ])('SSL from "postgres://u:p@h:1/db%s"', (query, expected) => {
    expect(connectionFromUrl(`postgres://u:p@h:1/db${query}`)).toMatchObject({ sslRootCert: '', ...expected });
  });

  it.each([
    ['an empty text', ''],
    ['another scheme', SALES_URL.replace('postgresql', 'http')],
    ['a text that is no URL', 'host=localhost dbname=sales'],
    ['a URL of 1001 characters', `postgres://u@h/${'d'.repeat(986)}`],
  ])('gives nothing for %s', (_case, text) => {
    expect(connectionFromUrl(text)).toBeNull();
  });
});

describe('makeConnectionId', () => {
  it.each([
    ['Café Prod', 'cafe-prod'],
    ['  Staging   EU  ', 'staging-eu'],
    ['Ångström_DB #2', 'angstromdb-2'],
    // Removed characters can leave a space at an end, which becomes a hyphen.
    ['Prod !', 'prod-'],
    ['   ', ''],
    ['数据库', ''],
  ])('%j gives %j', (text, id) => {
    expect(makeConnectionId(text)).toBe(id);
  });
});

describe('values of a saved connection', () => {
  it('fill in an absent label, ssl and fields of later versions: read-only unless allowed', () => {
    const bare: DatabaseConnection = { id: 'x', host: 'h', port: 1, user: 'u', password: '', database: 'd' };
    expect(valuesOf(bare)).toStrictEqual({
      label: '',
      host: 'h',
      port: 1,
      user: 'u',
      password: '',
      database: 'd',
      ssl: false,
      sslMode: 'require',
      sslRootCert: '',
      sslCert: '',
      sslKey: '',
      sslKeyPassword: '',
      service: '',
      allowChanges: false,
      confirmChanges: true,
      ssh: defaultSshValues(),
    });
  });
});

describe('savedConnections', () => {
  const connection = (id: string): DatabaseConnection => ({
    id,
    label: id.toUpperCase(),
    host: 'localhost',
    port: 5432,
    user: 'root',
    password: '',
    database: id,
  });
  const three = [connection('a'), connection('b'), connection('c')];
  const edited: ConnectionValues = { ...sales, label: 'Renamed' };

  it('replaces an edited connection in its place and keeps its id', () => {
    expect(savedConnections(three, connection('b'), edited, 1)).toStrictEqual([three[0], directRecord('b', edited), three[2]]);
  });

  it('leaves the list as it was when the edited connection is gone', () => {
    expect(savedConnections(three, connection('gone'), edited, 1)).toStrictEqual(three);
  });

  it.each<[string, Partial<ConnectionValues>, string]>([
    ['the label', { label: 'Café Prod', database: 'orders' }, 'cafe-prod1700000000000'],
    ['the database when the label is empty', { label: '', database: 'orders' }, 'orders1700000000000'],
    ['a label of spaces, which is not empty', { label: '   ', database: 'orders' }, '1700000000000'],
  ])('adds a new connection last, its id made from %s and the time', (_case, values, id) => {
    const created = { ...defaultConnectionValues(), ...values };
    expect(savedConnections(three, null, created, 1_700_000_000_000)).toStrictEqual([...three, directRecord(id, created)]);
  });

  it('stores an empty label and SSL off as values, not absent fields', () => {
    const [record] = savedConnections([], null, { ...defaultConnectionValues(), database: 'd' }, 5);
    expect(record).toMatchObject({ label: '', ssl: false });
  });

  it.each<[string, Partial<ConnectionValues['ssh']>, DatabaseConnection['ssh']]>([
    [
      'a key file and its passphrase',
      { auth: 'key', keyFile: '/k', secret: 'phrase' },
      { host: 'bastion', port: 2222, user: 'ops', auth: 'key', keyFile: '/k', secret: 'phrase' },
    ],
    ['the agent, without a secret', { auth: 'agent', keyFile: '/k', secret: 'typed' }, { host: 'bastion', port: 2222, user: 'ops', auth: 'agent', secret: '' }],
    ['a password, without a key file', { auth: 'password', keyFile: '/k', secret: 'pw' }, { host: 'bastion', port: 2222, user: 'ops', auth: 'password', secret: 'pw' }],
  ])('stores the bastion of a connection through SSH: %s', (_case, login, stored) => {
    const ssh = { ...defaultSshValues(), enabled: true, host: 'bastion', port: 2222, user: 'ops', ...login };
    const [record] = savedConnections([], null, { ...sales, ssh }, 5);
    expect(record?.ssh).toStrictEqual(stored);
  });

  it('gives two connections with the same label made in different milliseconds different ids', () => {
    const values = { ...defaultConnectionValues(), label: 'Prod', database: 'd' };
    const first = savedConnections([], null, values, 1_700_000_000_000);
    const both = savedConnections(first, null, values, 1_700_000_000_001);
    expect(new Set(both.map(({ id }) => id)).size).toBe(2);
  });
});

describe('connectionSchema', () => {
  const valid: ConnectionFormValues = { ...defaultConnectionValues(), database: 'postgres', port: '5432' };

  function messages(change: Partial<ConnectionFormValues>): Record<string, string> {
    const result = connectionSchema.safeParse({ ...valid, ...change });
    if (result.success) return {};
    return Object.fromEntries(result.error.issues.map((issue) => [issue.path.join('.'), issue.message]));
  }

  it.each<[string, Partial<ConnectionFormValues>, Record<string, string>]>([
    ['a nickname of 31 characters', { label: 'x'.repeat(31) }, { label: 'String must contain at most 30 character(s)' }],
    ['a nickname of 30 characters', { label: 'x'.repeat(30) }, {}],
    ['an empty host', { host: '' }, { host: 'String must contain at least 1 character(s)' }],
    ['an empty user', { user: '' }, { user: 'String must contain at least 1 character(s)' }],
    ['an empty database', { database: '' }, { database: 'String must contain at least 1 character(s)' }],
    ['a host of spaces', { host: '  ' }, {}],
    ['an empty password', { password: '' }, {}],
    ['an empty port', { port: '' }, { port: 'Enter a port number' }],
    ['a port of spaces', { port: '  ' }, { port: 'Enter a port number' }],
    ...['0', '-1', '65536', '99999', '1e3', '5432.0', '54 32', '0x1F90', 0, 70_000, 1.5].map(
      (port): [string, Partial<ConnectionFormValues>, Record<string, string>] => [
        `the port ${JSON.stringify(port)}`,
        { port },
        { port: 'Enter a port number from 1 to 65535' },
      ],
    ),
  ])('%s', (_case, change, expected) => {
    expect(messages(change)).toStrictEqual(expected);
  });

  const bastion = { ...defaultSshValues(), enabled: true, host: 'bastion', user: 'ops', keyFile: '/k' };
  it.each<[string, Partial<ConnectionFormValues['ssh']>, Record<string, string>]>([
    ['a tunnel that is off is not checked', { enabled: false, host: '', user: '', keyFile: '' }, {}],
    ['a whole tunnel', {}, {}],
    ['a tunnel without its server', { host: ' ' }, { 'ssh.host': 'Enter the SSH server' }],
    ['a tunnel without its user', { user: '' }, { 'ssh.user': 'Enter the SSH user' }],
    ['a key login without its key file', { keyFile: '' }, { 'ssh.keyFile': 'Choose the key file' }],
    ['an agent login needs no key file', { auth: 'agent', keyFile: '' }, {}],
    ['a tunnel on port 0', { port: '0' }, { 'ssh.port': 'Enter a port number from 1 to 65535' }],
  ])('SSH: %s', (_case, change, expected) => {
    expect(messages({ ssh: { ...bastion, ...change } })).toStrictEqual(expected);
  });

  it.each<[string | number, number]>([
    ['6543', 6543],
    [6543, 6543],
    ['1', 1],
    ['65535', 65535],
    ['05432', 5432],
  ])('converts the port %j to the number %j', (port, expected) => {
    expect(connectionSchema.parse({ ...valid, port })).toMatchObject({ port: expected });
  });

  it('keeps texts as typed and drops fields it does not name', () => {
    const parsed = connectionSchema.parse({ ...valid, host: ' db ', draft: 'x' } as ConnectionFormValues);
    expect(parsed).toStrictEqual({ ...valid, host: ' db ', port: 5432 });
  });
});
