import { describe, expect, it } from 'vitest';

import { connectionTestOutcome, connectionTestSummary, type ConnectionReport } from './connectionTest';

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
