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

export interface QueryOutcome {
  rows: ResultRow[];
  columns: string[];
}

export class QueryRunner {
  async run(sql: string): Promise<QueryOutcome> {
    const connection = getActiveDatabase();
    if (!connection) throw new Error('No active database');
    const { stdout } = await host().helper.execute(SIDECAR_PROGRAM, {
      args: [],
      env: { CMD_TO_RUN: 'execQuery', DB_URL: buildConnectionString(connection), DB_QUERY: sql },
    });
    // A worker that ended with a fatal error printed nothing: the parser's
    // message for the empty text is the failure.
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
  // Ends the worker; the call then fails.
  signal?: AbortSignal;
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
      .then((handle) => {
        const stop = () => void handle.kill().catch(() => undefined);
        if (request.signal?.aborted) stop();
        else request.signal?.addEventListener('abort', stop, { once: true });
        return handle.done;
      });
    const outcome = await Promise.race([end, failure]);
    if (outcome.code !== 0) {
      const errorText = stderr.join('\n');
      throw new Error(errorText !== '' ? errorText : `Could not generate query (code: ${outcome.code ?? 'null'})`);
    }
    return text;
  }
}

export const completionClient = new CompletionClient();
