// The front end's only road to PostgreSQL and the language models: each call
// starts one run of the worker through the shell and waits for it to end.
import { buildSettings } from './buildSettings';
import { host, SIDECAR_PROGRAM } from './host';
import { parseResultDocument, type ResultRow } from './resultDocument';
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

export interface QueryOutcome {
  rows: ResultRow[];
  columns: string[];
}

// The environment carries at most 128 KiB per variable: longer texts go to the
// worker's standard input.
export const STDIN_QUERY_THRESHOLD = 64 * 1024;

// A run ended by the user's Stop (the worker cancelled its statement first).
export class QueryStoppedError extends Error {
  constructor() {
    super('Query stopped');
    this.name = 'QueryStoppedError';
  }
}

export function queryEnvironment(connection: DatabaseConnection, sql: string): Record<string, string> {
  const env: Record<string, string> = { CMD_TO_RUN: 'execQuery', DB_URL: buildConnectionString(connection) };
  if (connection.allowChanges !== true) env['DB_READ_ONLY'] = '1';
  if (new TextEncoder().encode(sql).length > STDIN_QUERY_THRESHOLD) {
    env['INPUT_ON_STDIN'] = 'DB_QUERY';
  } else {
    env['DB_QUERY'] = sql;
  }
  return env;
}

export class QueryRunner {
  // `stop`, once aborted, ends the run: the worker cancels the statement on the server.
  async run(sql: string, stop?: AbortSignal): Promise<QueryOutcome> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error('No active database');
    const env = queryEnvironment(connection, sql);
    const stdout: string[] = [];
    const handle = await host().helper.spawn(SIDECAR_PROGRAM, {
      args: [],
      env,
      ...(env['INPUT_ON_STDIN'] ? { stdin: sql } : {}),
      onLine: ({ stream, line }) => {
        if (stream === 'stdout') stdout.push(line);
      },
    });
    const kill = () => void handle.kill();
    if (stop?.aborted) kill();
    stop?.addEventListener('abort', kill);
    try {
      await handle.done;
    } finally {
      stop?.removeEventListener('abort', kill);
    }
    if (stop?.aborted) throw new QueryStoppedError();
    // A worker that ended with a fatal error printed nothing: the parser's
    // message for the empty text is the failure.
    const document = parseResultDocument(stdout.join('\n'));
    if (typeof document.error === 'string' && document.error !== '') throw new Error(document.error);
    return { rows: document.rows, columns: document.columns };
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
    const end = host()
      .helper.spawn(SIDECAR_PROGRAM, { args: [], env, onLine })
      .then((handle) => handle.done);
    const outcome = await Promise.race([end, failure]);
    if (outcome.code !== 0) {
      const errorText = stderr.join('\n');
      throw new Error(errorText !== '' ? errorText : `Could not generate query (code: ${outcome.code ?? 'null'})`);
    }
    return text;
  }
}

export const completionClient = new CompletionClient();
