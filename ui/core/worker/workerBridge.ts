// The front end's only road to PostgreSQL and the language models: each call
// starts one run of the worker through the shell and waits for it to end.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { errorMessage, logError } from '../common/log';
import type { ProviderConnection, ProviderFamily } from '../providers';
import { refusalMessage, statusOfWorkerFailure } from '../providers/errors';
import { adjustShape, buildCompletionBody, refusedParam, type ChatMessage, type RequestShape } from '../providers/requestBody';
import { readStreamLine } from '../providers/streamReader';
import { QueryResult } from '../results/queryResult';
import { clearStages, recordStage } from '../common/stageTimes';
import { ResultLineReader, type ResultEnd, type ResultRow } from '../results/resultDocument';
import { configManager, type DatabaseConnection } from '../settings/settings';

// --- which connection the application works on ---

export function resolveActiveDatabase(
  activeDatabaseId: string | null,
  databases: readonly DatabaseConnection[],
): DatabaseConnection | null {
  if (databases.length === 0) return null;
  const named = activeDatabaseId ? databases.find((connection) => connection.id === activeDatabaseId) : undefined;
  return named ?? databases[0] ?? null;
}

export function getActiveDatabase(): DatabaseConnection | null {
  return resolveActiveDatabase(configManager.get('activeDatabaseId'), configManager.get('databases'));
}

export function getActiveDatabaseId(): string | null {
  return getActiveDatabase()?.id ?? null;
}

// --- the connection string ---

function quoteConnectionValue(value: string): string {
  return `'${value.replace(/[\\']/g, (character) => `\\${character}`)}'`;
}

// PostgreSQL's keyword/value form; the password pair only when there is one.
export function buildConnectionString(connection: DatabaseConnection): string {
  const pairs: [string, string][] = [
    ['user', connection.user],
    ['host', connection.host],
    ['port', String(connection.port)],
    ['dbname', connection.database],
    ['sslmode', connection.ssl === true ? (connection.sslMode ?? 'require') : 'disable'],
  ];
  const rootCert = connection.sslRootCert ?? '';
  if (connection.ssl === true && connection.sslMode === 'verify-full' && rootCert !== '') {
    pairs.push(['sslrootcert', rootCert]);
  }
  if (connection.password !== '') pairs.push(['password', connection.password]);
  return pairs.map(([keyword, value]) => `${keyword}=${quoteConnectionValue(value)}`).join(' ');
}

// --- running SQL ---

// What a worker run that gave no answer tells the user: its fatal line(s), or
// which program ended and how when it printed nothing.
export function workerFailureText(stderr: string, code: number | null, signal: number | null): string {
  const said = stderr.trim();
  if (said !== '') return said;
  const program = SIDECAR_PROGRAM.slice(SIDECAR_PROGRAM.lastIndexOf('/') + 1);
  if (code === null && signal !== null) return `The worker (${program}) was ended by signal ${signal} without an answer`;
  return `The worker (${program}) ended with exit status ${code ?? 'unknown'} without an answer`;
}

export interface QueryOutcome {
  readonly rows: ResultRow[];
  columns: string[];
  cut: boolean;
  command: string | null;
}

// Thrown by a run whose caller gave it up: nobody shows it.
export class RunAbandoned extends Error {
  constructor() {
    super('The run was given up');
    this.name = 'RunAbandoned';
  }
}

export function isRunAbandoned(error: unknown): boolean {
  return error instanceof RunAbandoned;
}

// Thrown by a run ended by the user's Stop, given as the abort's reason: the
// worker cancels its statement on the server and ends before the run rejects.
export class QueryStoppedError extends Error {
  constructor() {
    super('Query stopped');
    this.name = 'QueryStoppedError';
  }
}

interface RunEnd {
  code: number | null;
  signal: number | null;
}

type RunHandle = { done: Promise<RunEnd>; kill(): Promise<void> };

// Waits for a run to end, or for `complete` (null then). An abort ends the
// worker and rejects with RunAbandoned at once; a Stop waits for the worker to
// end and rejects with QueryStoppedError.
function untilEnded(handle: RunHandle, abort?: AbortSignal): Promise<RunEnd>;
function untilEnded(handle: RunHandle, abort: AbortSignal | undefined, complete: Promise<null>): Promise<RunEnd | null>;
async function untilEnded(
  handle: RunHandle,
  abort?: AbortSignal,
  complete: Promise<null> = new Promise<null>(() => {}),
): Promise<RunEnd | null> {
  let onAbort = () => {};
  const abandoned = new Promise<never>((_, reject) => {
    onAbort = () => {
      handle.kill().catch(() => undefined);
      if (!(abort?.reason instanceof QueryStoppedError)) reject(new RunAbandoned());
    };
  });
  if (abort?.aborted) onAbort();
  abort?.addEventListener('abort', onAbort, { once: true });
  let ended: RunEnd | null;
  try {
    ended = await Promise.race([handle.done, abandoned, complete]);
  } finally {
    abort?.removeEventListener('abort', onAbort);
  }
  if (abort?.reason instanceof QueryStoppedError) throw abort.reason;
  return ended;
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
// connection allows changes, the text itself only when it is short.
export function queryEnvironment(
  connection: DatabaseConnection,
  sql: string,
  limits: ResultLimits = 'settings',
): Record<string, string> {
  const env: Record<string, string> = { CMD_TO_RUN: 'execQuery', DB_URL: buildConnectionString(connection) };
  if (connection.allowChanges !== true) env['DB_READ_ONLY'] = '1';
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
  ): Promise<QueryOutcome> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error('No active database');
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
          result.describe(read.columns);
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
    const env = queryEnvironment(connection, sql, limits);
    const run = await host().helper.spawn(SIDECAR_PROGRAM, {
      args: [],
      env,
      ...(env['INPUT_ON_STDIN'] ? { stdin: sql } : {}),
      onLine,
    });
    const ended = await untilEnded(run, abort, lastLine);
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

// --- streaming a chat completion ---

export type { ChatMessage } from '../providers/requestBody';

export interface CompletionRequest {
  messages: ChatMessage[];
  model: string;
  family: ProviderFamily;
  connection: ProviderConnection;
  onChunk: (textSoFar: string) => void;
  // The model is reasoning before it answers; nothing reaches the SQL box meanwhile.
  onThinking?: () => void;
  // The user's Stop: ends the worker at once; the call then completes with the text so far.
  stop?: AbortSignal;
  // A newer request took this one's place: ends the worker; the call then
  // rejects with RunAbandoned and no more chunks come.
  abort?: AbortSignal;
}

// Bodies longer than this go to the worker on standard input: the environment
// holds at most 128 KiB per variable.
export const STDIN_BODY_BYTES = 96 * 1024;

export class CutOffError extends Error {
  constructor() {
    super("The answer was cut off at the model's output limit; the SQL so far is kept in the box.");
  }
}

// What the client learned about each model's request shape, kept in the key-value store.
export const REQUEST_SHAPES_KEY = 'model-request-shapes';

export class RequestShapes {
  private known: Map<string, RequestShape> | null = null;

  async get(family: ProviderFamily, model: string): Promise<RequestShape> {
    const known = await this.load();
    return known.get(`${family.id}|${model}`) ?? family.firstShape(model);
  }

  async remember(family: ProviderFamily, model: string, shape: RequestShape): Promise<void> {
    const known = await this.load();
    known.set(`${family.id}|${model}`, shape);
    try {
      await host().store.set(REQUEST_SHAPES_KEY, JSON.stringify(Object.fromEntries(known)));
    } catch (error) {
      logError(`What ${model} refuses could not be kept: ${errorMessage(error)}`);
    }
  }

  forget(): void {
    this.known = null;
  }

  private async load(): Promise<Map<string, RequestShape>> {
    if (this.known) return this.known;
    const known = new Map<string, RequestShape>();
    try {
      const text = await host().store.get(REQUEST_SHAPES_KEY);
      for (const [key, shape] of Object.entries(text ? (JSON.parse(text) as Record<string, RequestShape>) : {})) {
        if ((shape.limitParam === 'max_tokens' || shape.limitParam === 'max_completion_tokens') && Array.isArray(shape.dropped)) {
          known.set(key, { limitParam: shape.limitParam, dropped: shape.dropped.filter((p) => typeof p === 'string') });
        }
      }
    } catch (error) {
      logError(`The kept request shapes could not be read: ${errorMessage(error)}`);
    }
    this.known = known;
    return known;
  }
}

export const requestShapes = new RequestShapes();

interface Attempt {
  text: string;
  code: number | null;
  stderr: string;
  body: string;
  cut: boolean;
  failed: { kind: 'error'; message: string } | { kind: 'invalid'; line: string } | null;
  stopped: boolean;
}

// Every parameter the body can change may be refused once.
const MAX_ATTEMPTS = 7;
const MAX_KEPT_BODY = 64 * 1024;

export class CompletionClient {
  async complete(request: CompletionRequest): Promise<string> {
    const { family, model } = request;
    let shape = await requestShapes.get(family, model);
    for (let attempt = 1; ; attempt += 1) {
      const outcome = await this.attempt(request, shape);
      if (outcome.stopped) return outcome.text;
      if (outcome.code !== 0) {
        const status = statusOfWorkerFailure(outcome.stderr);
        if (status !== null) {
          const param = refusedParam(status, outcome.body);
          const next = param !== null && outcome.text === '' ? adjustShape(shape, param) : null;
          if (next && attempt < MAX_ATTEMPTS) {
            shape = next;
            await requestShapes.remember(family, model, shape);
            continue;
          }
          throw new Error(refusalMessage(family.who, status, outcome.body));
        }
      }
      if (outcome.failed?.kind === 'error') throw new Error(outcome.failed.message);
      if (outcome.failed?.kind === 'invalid') throw new Error(`Error parsing: ${outcome.failed.line}`);
      if (outcome.code !== 0) {
        throw new Error(outcome.stderr !== '' ? outcome.stderr : `Could not generate query (code: ${outcome.code ?? 'null'})`);
      }
      if (outcome.cut) throw new CutOffError();
      return outcome.text;
    }
  }

  private async attempt(request: CompletionRequest, shape: RequestShape): Promise<Attempt> {
    const { family, connection, model, stop, abort } = request;
    if (abort?.aborted) throw new RunAbandoned();
    const body = buildCompletionBody({ model, messages: request.messages, shape, outputLimit: family.outputLimit(model) });
    const env: Record<string, string> = {
      CMD_TO_RUN: 'oai',
      API_BASE_URL: connection.apiBaseUrl,
      API_KEY: connection.apiKey,
    };
    const onStdin = new TextEncoder().encode(body).length > STDIN_BODY_BYTES;
    if (onStdin) env['INPUT_ON_STDIN'] = 'REQUEST_BODY';
    else env['REQUEST_BODY'] = body;

    const outcome: Attempt = { text: '', code: null, stderr: '', body: '', cut: false, failed: null, stopped: false };
    const stderr: string[] = [];
    let kept = 0;
    // An error answer's body is relayed like a stream; whether it was one is
    // known only at the end, from the worker's status line. So the first line
    // that is not a chunk stops the reading, and the end decides.
    const onLine = ({ stream, line }: { stream: 'stdout' | 'stderr'; line: string }) => {
      if (stream === 'stderr') {
        stderr.push(line);
        return;
      }
      if (kept < MAX_KEPT_BODY) {
        outcome.body += (outcome.body === '' ? '' : '\n') + line;
        kept += line.length + 1;
      }
      if (outcome.failed || outcome.stopped || abort?.aborted) return;
      const parsed = readStreamLine(line);
      if (parsed.kind === 'skip') return;
      if (parsed.kind === 'invalid') {
        outcome.failed = { kind: 'invalid', line };
        return;
      }
      if (parsed.kind === 'error') {
        outcome.failed = { kind: 'error', message: parsed.message };
        return;
      }
      if (parsed.cut) outcome.cut = true;
      if (parsed.thinking && parsed.content === '') request.onThinking?.();
      if (parsed.content === '') return;
      outcome.text += parsed.content;
      try {
        request.onChunk(outcome.text);
      } catch {
        outcome.failed = { kind: 'invalid', line };
      }
    };
    const handle = await host().helper.spawn(SIDECAR_PROGRAM, {
      args: [],
      env,
      onLine,
      ...(onStdin ? { stdin: body } : {}),
    });
    const onStop = () => {
      outcome.stopped = true;
      handle.kill().catch((error: unknown) => logError(`The worker could not be stopped: ${errorMessage(error)}`));
    };
    if (stop?.aborted) onStop();
    stop?.addEventListener('abort', onStop, { once: true });
    try {
      const end = await untilEnded(handle, abort);
      outcome.code = end.code;
    } finally {
      stop?.removeEventListener('abort', onStop);
    }
    outcome.stderr = stderr.join('\n');
    return outcome;
  }
}

export const completionClient = new CompletionClient();
