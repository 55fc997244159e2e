// "Test connection": one worker run that opens a connection the way a query
// run does (the same connection string, timeout and read-only choice) and
// asks the server who and what it is. Works on any connection record, saved
// or not, so the editor can test what is typed before it is kept; one through
// SSH goes through its tunnel, as a query run would, once its bastion is saved.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { failureText } from '../common/failures';
import { configManager } from '../settings/configManager';
import type { DatabaseConnection } from '../settings/document';
import { whenSampleServerRuns } from '../settings/sampleDatabase';
import { unsavedTunnelText, workerConnection } from './workerConnection';
import { workerFailureText } from './workerRuns';

// The worker's document (worker/test_connection.h).
export interface ConnectionReport {
  connected: boolean;
  serverVersion: string | null;
  user: string | null;
  database: string | null;
  readOnly: boolean | null;
  inRecovery: boolean | null;
  tls: boolean | null;
  connectMs: number | null;
  totalMs: number | null;
  error: string | null;
}

export type ConnectionTestOutcome =
  | { ok: true; serverVersion: string; user: string; database: string; readOnly: boolean; inRecovery: boolean; tls: boolean; totalMs: number }
  | { ok: false; text: string };

// The environment of a query run on `connection`, less the query: what Execute
// would connect with (`dbUrl`, from workerConnection), read-only unless the
// connection allows changes.
export function connectionTestEnvironment(connection: DatabaseConnection, dbUrl: string): Record<string, string> {
  const env: Record<string, string> = {
    CMD_TO_RUN: 'testConnection',
    DB_URL: dbUrl,
    CONNECT_TIMEOUT: String(configManager.get('connectTimeoutSeconds')),
  };
  if (connection.allowChanges !== true) env['DB_READ_ONLY'] = '1';
  return env;
}

function parseReport(stdout: string): ConnectionReport | null {
  try {
    const value: unknown = JSON.parse(stdout);
    if (value === null || typeof value !== 'object' || typeof (value as ConnectionReport).connected !== 'boolean') return null;
    return value as ConnectionReport;
  } catch {
    return null;
  }
}

// The outcome of a finished run: its document, or the worker's own words.
export function connectionTestOutcome(code: number | null, signal: number | null, stdout: string, stderr: string): ConnectionTestOutcome {
  const report = code === 0 ? parseReport(stdout) : null;
  if (report === null) return { ok: false, text: workerFailureText(stderr, code, signal) };
  if (report.error !== null || report.user === null) {
    const message = report.error ?? 'the server gave no answer';
    return { ok: false, text: failureText({ kind: 'connectionTestFailed', connected: report.connected, message }) };
  }
  return {
    ok: true,
    serverVersion: report.serverVersion ?? 'unknown',
    user: report.user,
    database: report.database ?? '',
    readOnly: report.readOnly === true,
    inRecovery: report.inRecovery === true,
    tls: report.tls === true,
    totalMs: report.totalMs ?? 0,
  };
}

// `saved`: the connections as kept, where the host finds a tunnel's target.
export async function testConnection(
  connection: DatabaseConnection,
  saved: readonly DatabaseConnection[] = configManager.get('databases'),
): Promise<ConnectionTestOutcome> {
  const unsaved = unsavedTunnelText(connection, saved);
  if (unsaved !== null) return { ok: false, text: unsaved };
  await whenSampleServerRuns(connection);
  const target = await workerConnection(connection);
  try {
    const { code, signal, stdout, stderr } = await host().helper.execute(SIDECAR_PROGRAM, {
      args: [],
      env: connectionTestEnvironment(connection, target.dbUrl),
    });
    return connectionTestOutcome(code, signal, stdout, stderr);
  } finally {
    target.release();
  }
}

// A successful test in a few lines, the way the editor shows it. Whether runs
// are read-only is told with its reason: the app's choice for this connection,
// or the server's own when the connection allows changes.
export function connectionTestSummary(
  outcome: Extract<ConnectionTestOutcome, { ok: true }>,
  allowChanges: boolean,
): string[] {
  const readOnly = !outcome.readOnly
    ? 'Queries may change data: this connection allows changes.'
    : !allowChanges
      ? 'Queries run read-only: this connection does not allow changes.'
      : outcome.inRecovery
        ? 'Queries run read-only: the server is a standby.'
        : 'Queries run read-only: the server makes this user’s sessions read-only.';
  return [
    `Connected in ${outcome.totalMs} ms${outcome.tls ? ', encrypted' : ', not encrypted'}.`,
    `PostgreSQL ${outcome.serverVersion}, as ${outcome.user} on ${outcome.database}.`,
    readOnly,
  ];
}
