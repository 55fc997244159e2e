// The front end's only road to PostgreSQL and the language models: each call
// starts one run of the worker through the shell and waits for it to end.
import { buildSettings } from './buildSettings';
import { host, SIDECAR_PROGRAM } from './host';
import { QueryResult, recordStage } from './queryResult';
import { ResultLineReader, type ResultEnd, type ResultRow } from './resultDocument';
import { configManager, type DatabaseConnection } from './settings';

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
  rows: ResultRow[];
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

// Waits for a run to end. An abort ends the worker and rejects with
// RunAbandoned at once; a Stop waits for the worker to end and rejects with
// QueryStoppedError.
async function untilEnded(handle: { done: Promise<RunEnd>; kill(): Promise<void> }, abort?: AbortSignal) {
  let onAbort = () => {};
  const abandoned = new Promise<never>((_, reject) => {
    onAbort = () => {
      handle.kill().catch(() => undefined);
      if (!(abort?.reason instanceof QueryStoppedError)) reject(new RunAbandoned());
    };
  });
  if (abort?.aborted) onAbort();
  abort?.addEventListener('abort', onAbort, { once: true });
  let ended: RunEnd;
  try {
    ended = await Promise.race([handle.done, abandoned]);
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

// The worker's environment for a query on `connection`: read-only unless the
// connection allows changes, the text itself only when it is short.
export function queryEnvironment(connection: DatabaseConnection, sql: string): Record<string, string> {
  const env: Record<string, string> = { CMD_TO_RUN: 'execQuery', DB_URL: buildConnectionString(connection) };
  if (connection.allowChanges !== true) env['DB_READ_ONLY'] = '1';
  if (new TextEncoder().encode(sql).length > STDIN_QUERY_THRESHOLD) {
    env['INPUT_ON_STDIN'] = 'DB_QUERY';
  } else {
    env['DB_QUERY'] = sql;
  }
  env['RESULT_FORM'] = RESULT_FORM;
  env['ROW_LIMIT'] = String(configManager.get('resultRowLimit'));
  env['BYTE_LIMIT'] = String(configManager.get('resultSizeLimitMb') * 1024 * 1024);
  return env;
}

export class QueryRunner {
  // Runs the SQL and resolves with the whole result once the last row is in;
  // meanwhile `result` gets the columns and each batch of rows as they arrive.
  // An abort ends the worker: the call rejects with RunAbandoned, or with
  // QueryStoppedError when the abort's reason is one, and `result` gets
  // nothing more.
  async run(sql: string, result: QueryResult = new QueryResult(), abort?: AbortSignal): Promise<QueryOutcome> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error('No active database');
    if (abort?.aborted) throw abort.reason instanceof QueryStoppedError ? abort.reason : new RunAbandoned();
    const reader = new ResultLineReader();
    let end: ResultEnd | null = null;
    let failure: unknown = null;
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
          result.append(read.rows);
        } else {
          end = read.end;
        }
      } catch (error) {
        failure = error;
      }
    };
    const env = queryEnvironment(connection, sql);
    const run = await host().helper.spawn(SIDECAR_PROGRAM, {
      args: [],
      env,
      ...(env['INPUT_ON_STDIN'] ? { stdin: sql } : {}),
      onLine,
    });
    const ended = await untilEnded(run, abort);
    if (failure !== null) throw failure;
    // A worker that ended with its fatal line gave no last line: its own words are the failure.
    const last = end as ResultEnd | null;
    if (last === null) throw new Error(workerFailureText(stderr.join('\n'), ended.code, ended.signal));
    result.finish(last);
    if (typeof last.error === 'string' && last.error !== '') throw new Error(last.error);
    return { rows: result.rows, columns: result.columns ?? [], cut: last.cut, command: last.command };
  }
}

export const queryRunner = new QueryRunner();

// --- streaming a chat completion ---

export interface ChatMessage {
  content: string;
  role: string;
}

export interface CompletionRequest {
  messages: ChatMessage[];
  apiKey: string;
  baseUrl?: string;
  model: string;
  onChunk: (textSoFar: string) => void;
  // Ends the worker; the call then rejects with RunAbandoned and no more chunks come.
  abort?: AbortSignal;
}

// Compact, with the keys in the order the provider is sent them.
export function buildCompletionBody(request: Pick<CompletionRequest, 'messages' | 'model'>): string {
  return JSON.stringify({
    model: request.model,
    messages: request.messages,
    temperature: 0,
    max_tokens: 150,
    top_p: 1,
    frequency_penalty: 0,
    presence_penalty: 0,
    stream: true,
  });
}

export type StreamLine = { kind: 'skip' } | { kind: 'content'; text: string } | { kind: 'invalid' };

// One relayed line: "data: " and the chunk. Lines that are empty after the
// first six characters and the "[DONE]" line carry nothing.
export function parseStreamLine(line: string): StreamLine {
  const data = line.slice(6).trim();
  if (data === '' || data === '[DONE]') return { kind: 'skip' };
  let chunk: unknown;
  try {
    chunk = JSON.parse(data);
  } catch {
    return { kind: 'invalid' };
  }
  const choices = (chunk as { choices?: unknown } | null)?.choices;
  const first: unknown = Array.isArray(choices) ? choices[0] : undefined;
  const delta = (first as { delta?: unknown } | null | undefined)?.delta;
  if (delta === null || typeof delta !== 'object') return { kind: 'invalid' };
  const content = (delta as { content?: unknown }).content;
  return typeof content === 'string' && content !== '' ? { kind: 'content', text: content } : { kind: 'skip' };
}

export class CompletionClient {
  async complete(request: CompletionRequest): Promise<string> {
    const env = {
      CMD_TO_RUN: 'oai',
      ENDPOINT: request.baseUrl ? request.baseUrl : buildSettings.openAiBaseUrl,
      API_KEY: request.apiKey,
      REQUEST_BODY: buildCompletionBody(request),
    };
    // The first line that cannot be read decides the outcome; the worker is left to end by itself.
    let failed = false;
    let fail: (error: Error) => void = () => {};
    const failure = new Promise<never>((_, reject) => (fail = reject));
    let text = '';
    const stderr: string[] = [];
    const onLine = ({ stream, line }: { stream: 'stdout' | 'stderr'; line: string }) => {
      if (stream === 'stderr') {
        stderr.push(line);
        return;
      }
      if (failed) return;
      const parsed = parseStreamLine(line);
      if (parsed.kind === 'skip') return;
      try {
        if (parsed.kind === 'invalid') throw new Error('not a stream chunk');
        text += parsed.text;
        request.onChunk(text);
      } catch {
        failed = true;
        fail(new Error(`Error parsing: ${line}`));
      }
    };
    const abort = request.abort;
    if (abort?.aborted) throw new RunAbandoned();
    const abandon = () => {
      failed = true;
      fail(new RunAbandoned());
    };
    abort?.addEventListener('abort', abandon, { once: true });
    const end = host()
      .helper.spawn(SIDECAR_PROGRAM, { args: [], env, onLine })
      .then((handle) => {
        if (abort?.aborted) handle.kill().catch(() => undefined);
        else abort?.addEventListener('abort', () => void handle.kill().catch(() => undefined), { once: true });
        return handle.done;
      });
    const outcome = await Promise.race([end, failure]).finally(() => abort?.removeEventListener('abort', abandon));
    if (outcome.code !== 0) {
      const errorText = stderr.join('\n');
      throw new Error(errorText !== '' ? errorText : `Could not generate query (code: ${outcome.code ?? 'null'})`);
    }
    return text;
  }
}

export const completionClient = new CompletionClient();
