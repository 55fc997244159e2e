// Checking SQL before it runs: one worker run (CMD_TO_RUN=checkQuery) per
// text against the active database; the worker plans and never executes.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { failureText } from '../common/failures';
import type { DatabaseConnection } from '../settings/document';
import { whenSampleServerRuns } from '../settings/sampleDatabase';
import { buildConnectionString, getActiveDatabase } from '../worker/activeDatabase';
import { workerConnection } from '../worker/workerConnection';
import { STDIN_QUERY_THRESHOLD } from '../worker/queryRunner';
import { untilEnded, workerFailureText } from '../worker/workerRuns';
import { readCheckReport, type CheckReport } from './checkReport';

// The worker's environment for a check of `sql` on `connection`: the text
// itself only when it is short, else on standard input.
export function checkEnvironment(
  connection: DatabaseConnection,
  sql: string,
  dbUrl: string = buildConnectionString(connection),
): Record<string, string> {
  const env: Record<string, string> = { CMD_TO_RUN: 'checkQuery', DB_URL: dbUrl };
  if (new TextEncoder().encode(sql).length > STDIN_QUERY_THRESHOLD) env['INPUT_ON_STDIN'] = 'DB_QUERY';
  else env['DB_QUERY'] = sql;
  return env;
}

export class QueryChecker {
  // Checks the SQL against the active database. An abort ends the worker and
  // rejects with RunAbandoned. A worker that gives no document rejects with its words.
  async check(sql: string, abort?: AbortSignal): Promise<CheckReport> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    await whenSampleServerRuns(connection);
    const stdout: string[] = [];
    const stderr: string[] = [];
    const target = await workerConnection(connection);
    let ended;
    try {
      const env = checkEnvironment(connection, sql, target.dbUrl);
      const run = await host().helper.spawn(SIDECAR_PROGRAM, {
        args: [],
        env,
        ...(env['INPUT_ON_STDIN'] ? { stdin: sql } : {}),
        onLine: ({ stream, line }) => (stream === 'stdout' ? stdout : stderr).push(line),
      });
      ended = await untilEnded(run, abort);
    } finally {
      target.release();
    }
    const document = stdout.join('\n').trim();
    if (document === '') throw new Error(workerFailureText(stderr.join('\n'), ended.code, ended.signal));
    return readCheckReport(document);
  }
}

export const queryChecker = new QueryChecker();
