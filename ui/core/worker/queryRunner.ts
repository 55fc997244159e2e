// Running SQL: one worker run per text, its result lines read as they arrive.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { QueryResult } from '../results/queryResult';
import { clearStages, recordStage } from '../common/stageTimes';
import { ResultLineReader, type ResultEnd, type ResultRow } from '../results/resultDocument';
import { configManager } from '../settings/configManager';
import type { DatabaseConnection } from '../settings/document';
import { passwordSecretName, sshSecretName } from '../settings/secrets';
import { whenSecretsRead } from '../settings/storage';
import { whenSampleServerRuns } from '../settings/sampleDatabase';
import { buildConnectionString, getActiveDatabase } from './activeDatabase';
import { workerConnection } from './workerConnection';
import { QueryStoppedError, RunAbandoned, untilEnded, workerFailureText } from './workerRuns';
import { failureText } from '../common/failures';

export interface QueryOutcome {
  readonly rows: ResultRow[];
  columns: string[];
  cut: boolean;
  command: string | null;
}

// What the worker's environment adds for the line form, which the front end
// reads everywhere (duplicate column names keep their own values).
const RESULT_FORM = 'lines';

// The environment carries at most 128 KiB per variable: longer texts go to the
// worker's standard input.
export const STDIN_QUERY_THRESHOLD = 64 * 1024;

// Where reading rows stops: the user's row and size limits for what they run;
// none for the app's own reads (the catalogue), which must come whole.
export type ResultLimits = 'settings' | 'none';

// The worker's environment for a query on `connection`: read-only unless the
// connection allows changes and the run may use them, the text itself only
// when it is short.
export function queryEnvironment(
  connection: DatabaseConnection,
  sql: string,
  limits: ResultLimits = 'settings',
  readOnly = false,
  dbUrl: string = buildConnectionString(connection),
): Record<string, string> {
  const env: Record<string, string> = {
    CMD_TO_RUN: 'execQuery',
    DB_URL: dbUrl,
    CONNECT_TIMEOUT: String(configManager.get('connectTimeoutSeconds')),
  };
  if (readOnly || connection.allowChanges !== true) env['DB_READ_ONLY'] = '1';
  if (new TextEncoder().encode(sql).length > STDIN_QUERY_THRESHOLD) {
    env['INPUT_ON_STDIN'] = 'DB_QUERY';
  } else {
    env['DB_QUERY'] = sql;
  }
  env['RESULT_FORM'] = RESULT_FORM;
  if (limits === 'settings') {
    env['ROW_LIMIT'] = String(configManager.get('resultRowLimit'));
    env['BYTE_LIMIT'] = String(configManager.get('resultSizeLimitMb') * 1024 * 1024);
  }
  return env;
}

export class QueryRunner {
  // Runs the SQL and resolves with the whole result once the last row is in;
  // meanwhile `result` gets the columns and each batch of rows as they arrive.
  // An abort ends the worker: the call rejects with RunAbandoned, or with
  // QueryStoppedError when the abort's reason is one, and `result` gets
  // nothing more.
  async run(
    sql: string,
    result: QueryResult = new QueryResult(),
    abort?: AbortSignal,
    limits: ResultLimits = 'settings',
    // Read-only whatever the connection allows (a table's preview).
    readOnly = false,
  ): Promise<QueryOutcome> {
    // Never a connection without the password the credential store holds for it.
    const asked = getActiveDatabase();
    if (asked) await whenSecretsRead([passwordSecretName(asked.id), ...(asked.ssh ? [sshSecretName(asked.id)] : [])]);
    await whenSampleServerRuns(asked);
    const connection = getActiveDatabase();
    if (!connection) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    if (abort?.aborted) throw abort.reason instanceof QueryStoppedError ? abort.reason : new RunAbandoned();
    // Stage times are per run: the last run's are what a reader wants, and
    // the browser would otherwise keep every batch's entry for good.
    clearStages();
    const reader = new ResultLineReader();
    let end: ResultEnd | null = null;
    let failure: unknown = null;
    // The last line completes the result: the run is over with it, not with
    // the worker's exit a moment later, once it has closed its connection.
    let lastLineRead = () => {};
    const lastLine = new Promise<null>((resolve) => (lastLineRead = () => resolve(null)));
    const stderr: string[] = [];
    const onLine = ({ stream, line }: { stream: 'stdout' | 'stderr'; line: string }) => {
      if (stream === 'stderr') {
        stderr.push(line);
        return;
      }
      if (end !== null || failure !== null || abort?.aborted) return;
      try {
        const started = performance.now();
        const read = reader.read(line);
        if (read.kind === 'columns') {
          result.describe(read.columns, read.types ?? null);
        } else if (read.kind === 'rows') {
          recordStage('result: parse', started);
          result.append(read);
        } else {
          end = read.end;
          lastLineRead();
        }
      } catch (error) {
        failure = error;
      }
    };
    const target = await workerConnection(connection);
    let ended;
    try {
      const env = queryEnvironment(connection, sql, limits, readOnly, target.dbUrl);
      const run = await host().helper.spawn(SIDECAR_PROGRAM, {
        args: [],
        env,
        ...(env['INPUT_ON_STDIN'] ? { stdin: sql } : {}),
        onLine,
      });
      ended = await untilEnded(run, abort, lastLine);
    } finally {
      target.release();
    }
    if (failure !== null) throw failure;
    // A worker that ended with its fatal line gave no last line: its own words are the failure.
    const last = end as ResultEnd | null;
    if (last === null) throw new Error(workerFailureText(stderr.join('\n'), ended?.code ?? null, ended?.signal ?? null));
    result.finish(last);
    if (typeof last.error === 'string' && last.error !== '') throw new Error(last.error);
    const columns = result.columns ?? [];
    return {
      // Built only when a caller reads them: the workspace keeps the result as it is.
      get rows() {
        return result.toRows();
      },
      columns,
      cut: last.cut,
      command: last.command,
    };
  }
}

export const queryRunner = new QueryRunner();
