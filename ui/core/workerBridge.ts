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
    ['sslmode', connection.ssl === true ? 'require' : 'disable'],
  ];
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

interface CollectedRun {
  stdout: string;
  stderr: string;
  code: number | null;
  signal: number | null;
}

// Runs the worker to its end and collects both streams, lines joined with
// "\n". An abort ends the worker and rejects with RunAbandoned at once.
async function collectRun(env: Record<string, string>, abort?: AbortSignal): Promise<CollectedRun> {
  if (abort?.aborted) throw new RunAbandoned();
  const out: Record<'stdout' | 'stderr', string[]> = { stdout: [], stderr: [] };
  const handle = await host().helper.spawn(SIDECAR_PROGRAM, {
    args: [],
    env,
    onLine: ({ stream, line }) => void out[stream].push(line),
  });
  let onAbort = () => {};
  const abandoned = new Promise<never>((_, reject) => {
    onAbort = () => {
      handle.kill().catch(() => undefined);
      reject(new RunAbandoned());
    };
  });
  if (abort?.aborted) onAbort();
  abort?.addEventListener('abort', onAbort, { once: true });
  try {
    const end = await Promise.race([handle.done, abandoned]);
    return { stdout: out.stdout.join('\n'), stderr: out.stderr.join('\n'), code: end.code, signal: end.signal };
  } finally {
    abort?.removeEventListener('abort', onAbort);
  }
}

export class QueryRunner {
  async run(sql: string, abort?: AbortSignal): Promise<QueryOutcome> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error('No active database');
    const { stdout, stderr, code, signal } = await collectRun(
      { CMD_TO_RUN: 'execQuery', DB_URL: buildConnectionString(connection), DB_QUERY: sql },
      abort,
    );
    // A worker that ended with its fatal line printed no document: its own words are the failure.
    if (stdout.trim() === '') throw new Error(workerFailureText(stderr, code, signal));
    const document = parseResultDocument(stdout);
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
