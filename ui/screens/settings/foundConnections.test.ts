import { describe, expect, it } from 'vitest';

import type { FoundConnection } from '../../core/bridge/shell';
import type { DatabaseConnection } from '../../core/settings/document';
import { defaultSshValues } from './connectionValues';
import { connectionOffers, isAlreadySaved, valuesOfFound } from './foundConnections';

const found = (fields: Partial<FoundConnection>): FoundConnection => ({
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

const saved = (fields: Partial<DatabaseConnection>): DatabaseConnection => ({
  id: 'x',
  host: 'db.example.com',
  port: 5432,
  user: 'alice',
  password: '',
  database: 'sales',
  ...fields,
});

describe('isAlreadySaved', () => {
  it.each([
    { case: 'the same server, database and user', found: found({}), saved: saved({}), is: true },
    { case: 'another user', found: found({ user: 'bob' }), saved: saved({}), is: false },
    { case: 'another port', found: found({ port: '6543' }), saved: saved({}), is: false },
    { case: 'a saved connection through a service is not the plain one', found: found({}), saved: saved({ service: 'sales' }), is: false },
    { case: 'the same service', found: found({ source: 'service', service: 'sales', host: 'other' }), saved: saved({ service: 'sales' }), is: true },
    { case: 'a service not saved, though its server is', found: found({ source: 'service', service: 'sales' }), saved: saved({}), is: false },
  ])('$case: $is', ({ found: connection, saved: database, is }) => {
    expect(isAlreadySaved(connection, [database])).toBe(is);
  });
});

describe('valuesOfFound', () => {
  it.each([
    { case: 'no sslmode: SSL off', sslMode: null, ssl: false, mode: 'require' },
    { case: 'prefer: SSL on, never falling back to clear text', sslMode: 'prefer', ssl: true, mode: 'require' },
    { case: 'verify-ca: verified with the name too', sslMode: 'verify-ca', ssl: true, mode: 'verify-full' },
    { case: 'disable', sslMode: 'disable', ssl: false, mode: 'require' },
  ])('$case', ({ sslMode, ssl, mode }) => {
    expect(valuesOfFound(found({ sslMode }))).toMatchObject({ ssl, sslMode: mode });
  });

  it('a service keeps its name, label, password and certificate files; changes and SSH stay off', () => {
    const values = valuesOfFound(
      found({
        source: 'service',
        service: 'reporting',
        port: '6543',
        password: 'pw',
        sslMode: 'verify-full',
        sslRootCert: '/c/ca.crt',
        sslCert: '/c/me.crt',
        sslKey: '/c/me.key',
      }),
    );
    expect(values).toStrictEqual({
      label: 'reporting',
      host: 'db.example.com',
      port: 6543,
      user: 'alice',
      password: 'pw',
      database: 'sales',
      ssl: true,
      sslMode: 'verify-full',
      sslRootCert: '/c/ca.crt',
      sslCert: '/c/me.crt',
      sslKey: '/c/me.key',
      sslKeyPassword: '',
      service: 'reporting',
      allowChanges: false,
      confirmChanges: true,
      ssh: defaultSshValues(),
    });
  });

  it.each(['5432,5433', '', 'abc', '70000'])('a port the form cannot hold (%j) offers nothing', (port) => {
    expect(valuesOfFound(found({ port }))).toBeNull();
  });
});

describe('connectionOffers', () => {
  it('offers what is not saved, with where it was found, in order', () => {
    const offers = connectionOffers(
      [
        found({ source: 'service', service: 'reporting', password: 'pw' }),
        found({ source: 'environment', user: 'bob' }),
        found({}),
      ],
      [saved({})],
    );
    expect(offers.map(({ key, title, subtitle }) => ({ key, title, subtitle }))).toEqual([
      {
        key: 'service:reporting',
        title: 'reporting',
        subtitle: 'alice@db.example.com:5432/sales · from the service file, with its password',
      },
      {
        key: 'environment:bob@db.example.com:5432/sales',
        title: 'sales on db.example.com',
        subtitle: 'bob@db.example.com:5432/sales · from the PG* variables',
      },
    ]);
  });
});
