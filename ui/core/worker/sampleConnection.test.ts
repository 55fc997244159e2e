import { describe, expect, it } from 'vitest';

import { buildConnectionString } from './activeDatabase';
import type { DatabaseConnection } from '../settings/document';
import { sampleConnectionRecord, withSampleConnection } from '../settings/sampleDatabase';

const started = {
  socketFolder: '/run/user/1000/dev.corvane.app/sample',
  port: 5432,
  user: 'corvane',
  database: 'chinook',
  password: null,
};

const other = (id: string): DatabaseConnection => ({
  id,
  host: 'db.internal',
  port: 5432,
  user: 'ana',
  password: '',
  database: id,
});

describe('the sample connection', () => {
  it('is read-only, without TLS, and names the socket folder as the host', () => {
    const sample = sampleConnectionRecord(started, 'f00d');
    expect(sample).toMatchObject({ id: 'sample', label: 'Sample', allowChanges: false, ssl: false });
    expect(buildConnectionString(sample)).toBe(
      "user='corvane' host='/run/user/1000/dev.corvane.app/sample' port='5432' dbname='chinook' sslmode='disable' password='f00d'",
    );
  });

  it.each([
    { list: 'empty', databases: [], ids: ['sample'] },
    { list: 'without a sample', databases: [other('a'), other('b')], ids: ['a', 'b', 'sample'] },
    {
      list: 'with an earlier sample in the middle',
      databases: [other('a'), sampleConnectionRecord(started, 'old'), other('b')],
      ids: ['a', 'sample', 'b'],
    },
  ])('takes its place in a list $list', ({ databases, ids }) => {
    const next = withSampleConnection(databases, sampleConnectionRecord(started, 'new'));
    expect(next.map((connection) => connection.id)).toEqual(ids);
    expect(next.find((connection) => connection.id === 'sample')?.password).toBe('new');
  });
});
