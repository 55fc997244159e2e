import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { shell } from '../bridge/shell';
import { ConfigManager, installConfigManager } from '../settings/configManager';
import { type DatabaseConnection, defaultSettings } from '../settings/document';
import { MemoryHost } from '../testing/memoryHost';
import { connectionTestOutcome, connectionTestSummary, testConnection, type ConnectionReport } from './connectionTest';

const connectedReport: ConnectionReport = {
  connected: true,
  serverVersion: '16.4',
  user: 'alice',
  database: 'sales',
  readOnly: true,
  inRecovery: false,
  tls: true,
  connectMs: 9,
  totalMs: 12,
  error: null,
};

const notConnected: ConnectionReport = {
  ...connectedReport,
  connected: false,
  serverVersion: null,
  user: null,
  database: null,
  readOnly: null,
  inRecovery: null,
  tls: null,
  connectMs: null,
  totalMs: null,
  error: 'connection to server at "localhost" (127.0.0.1), port 1 failed: Connection refused',
};

describe('connectionTestOutcome', () => {
  it.each([
    {
      case: 'a connection that could not be opened',
      run: { code: 0, signal: null, stdout: JSON.stringify(notConnected), stderr: '' },
      text: 'Could not connect: connection to server at "localhost" (127.0.0.1), port 1 failed: Connection refused',
    },
    {
      case: 'a server that refused the questions',
      run: {
        code: 0,
        signal: null,
        stdout: JSON.stringify({ ...notConnected, connected: true, serverVersion: '16.4', error: 'ERROR: out of shared memory' }),
        stderr: '',
      },
      text: 'Connected, but the server refused the test: ERROR: out of shared memory',
    },
    {
      case: 'a worker that ended with its fatal line',
      run: { code: 1, signal: null, stdout: '', stderr: '2026/01/02 10:00:00 Invalid value for CONNECT_TIMEOUT' },
      text: '2026/01/02 10:00:00 Invalid value for CONNECT_TIMEOUT',
    },
    {
      case: 'a worker ended by a signal',
      run: { code: null, signal: 9, stdout: '', stderr: '' },
      text: 'The worker (sidecar) was ended by signal 9 without an answer',
    },
  ])('$case is a failure in words', ({ run, text }) => {
    expect(connectionTestOutcome(run.code, run.signal, run.stdout, run.stderr)).toEqual({ ok: false, text });
  });

  it('a connected report is the server, the user and the time', () => {
    expect(connectionTestOutcome(0, null, JSON.stringify(connectedReport) + '\n', '')).toEqual({
      ok: true,
      serverVersion: '16.4',
      user: 'alice',
      database: 'sales',
      readOnly: true,
      inRecovery: false,
      tls: true,
      totalMs: 12,
    });
  });
});

describe('connectionTestSummary', () => {
  const base = { ok: true as const, serverVersion: '16.4', user: 'alice', database: 'sales', tls: false, totalMs: 7 };
  it.each([
    { readOnly: true, inRecovery: false, allowChanges: false, line: 'Queries run read-only: this connection does not allow changes.' },
    { readOnly: false, inRecovery: false, allowChanges: true, line: 'Queries may change data: this connection allows changes.' },
    { readOnly: true, inRecovery: true, allowChanges: true, line: 'Queries run read-only: the server is a standby.' },
    {
      readOnly: true,
      inRecovery: false,
      allowChanges: true,
      line: 'Queries run read-only: the server makes this user’s sessions read-only.',
    },
  ])('read-only $readOnly, standby $inRecovery, allowing changes $allowChanges', ({ readOnly, inRecovery, allowChanges, line }) => {
    expect(connectionTestSummary({ ...base, readOnly, inRecovery }, allowChanges)).toEqual([
      'Connected in 7 ms, not encrypted.',
      'PostgreSQL 16.4, as alice on sales.',
      line,
    ]);
  });
});

describe('testConnection through SSH', () => {
  const bastion = { host: 'bastion.example', port: 22, user: 'ops', auth: 'key' as const, keyFile: '/home/u/.ssh/id', secret: 'phrase' };
  const saved: DatabaseConnection = {
    id: 'prod',
    label: 'Production',
    host: 'db.internal',
    port: 5432,
    user: 'app',
    password: 'pw',
    database: 'sales',
    ssh: bastion,
  };
  let memory: MemoryHost;
  let tunnelCalls: string[];
  beforeEach(() => {
    installConfigManager(new ConfigManager({ ...defaultSettings(), databases: [saved] }));
    tunnelCalls = [];
    memory = new MemoryHost();
    const tunnel = {
      open: vi.fn(async (id: string) => {
        tunnelCalls.push(`open ${id}`);
        return { port: 41000 };
      }),
      trustHost: vi.fn(async () => {}),
      release: vi.fn(async (id: string) => void tunnelCalls.push(`release ${id}`)),
      close: vi.fn(async () => {}),
    };
    setHost(Object.assign(memory, { tunnel }));
  });
  afterEach(() => setHost(shell));

  it('runs the worker on the saved connection through its tunnel, and releases the tunnel', async () => {
    memory.scriptedRuns.push({ stdout: [JSON.stringify(connectedReport)] });
    const outcome = await testConnection({ ...saved, password: 'typed', database: 'other' });
    expect(outcome).toMatchObject({ ok: true, user: 'alice' });
    expect(memory.runs.map((run) => run.env['DB_URL'])).toEqual([
      "user='app' host='db.internal' hostaddr='127.0.0.1' port='41000' dbname='other' sslmode='disable' password='typed'",
    ]);
    await Promise.resolve();
    expect(tunnelCalls).toEqual(['open prod', 'release prod']);
  });

  it.each([
    {
      case: 'a new connection',
      connection: { ...saved, id: '' },
      text: 'Save this connection first: a connection through SSH is tested through its saved bastion.',
    },
    {
      case: 'a changed bastion',
      connection: { ...saved, ssh: { ...bastion, host: 'other-bastion.example' } },
      text: 'Save the changes first: a connection through SSH is tested through its saved bastion and database address.',
    },
    {
      case: 'a changed database address',
      connection: { ...saved, port: 5433 },
      text: 'Save the changes first: a connection through SSH is tested through its saved bastion and database address.',
    },
  ])('says in words that $case must be saved, and opens nothing', async ({ connection, text }) => {
    expect(await testConnection(connection)).toEqual({ ok: false, text });
    expect(tunnelCalls).toEqual([]);
    expect(memory.runs).toEqual([]);
  });
});
