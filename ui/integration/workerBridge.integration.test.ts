// The core's worker bridge and query generation against the real worker, a
// throw-away PostgreSQL cluster and the local streaming server.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { QueryGenerator, schemaIntrospector } from '../core/generation/generation';
import { sqlOfAnswer } from '../core/generation/sqlAnswer';
import { setHost } from '../core/bridge/host';
import { QueryResult } from '../core/results/queryResult';
import { ConfigManager, installConfigManager } from '../core/settings/configManager';
import { type DatabaseConnection, defaultSettings, type Settings } from '../core/settings/document';
import { providerById } from '../core/providers';
import { completionClient, type CompletionRequest, CutOffError, requestShapes } from '../core/worker/completionClient';
import { queryRunner } from '../core/worker/queryRunner';
import { QueryStoppedError } from '../core/worker/workerRuns';
import { NodeHost } from './nodeHost';

function requiredEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run through tests/support/with_postgres.sh and the ctest entry`);
  return value;
}

const database: DatabaseConnection = {
  id: 'pg',
  label: 'test cluster',
  host: requiredEnv('PGHOST'),
  port: Number(requiredEnv('PGPORT')),
  user: requiredEnv('PGUSER'),
  password: requiredEnv('PGPASSWORD'),
  database: requiredEnv('PGDATABASE'),
  allowChanges: true,
};

interface StreamServer {
  process: ChildProcess;
  baseUrl: string;
}

async function startStreamServer(...args: string[]): Promise<StreamServer> {
  const child = spawn(requiredEnv('STREAM_SERVER_PATH'), ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<string>((resolve, reject) => {
    lines.once('line', resolve);
    child.once('exit', () => reject(new Error('the stream server ended before it listened')));
  });
  return { process: child, baseUrl: `http://127.0.0.1:${port}` };
}

const ANSWER = '```sql\nSELECT email FROM users ORDER BY signed_up DESC;\n```';
let chatServer: StreamServer;
let slowServer: StreamServer;
let host: NodeHost;

function useSettings(settings: Partial<Settings>): ConfigManager {
  return installConfigManager(new ConfigManager({ ...defaultSettings(), databases: [database], ...settings }));
}

beforeAll(async () => {
  chatServer = await startStreamServer('--answer', ANSWER);
  slowServer = await startStreamServer('--answer', 'SELECT 1, 2, 3, 4, 5, 6, 7, 8, 9;', '--chunk-delay-ms', '300');
  host = new NodeHost(requiredEnv('SIDECAR_PATH'));
  setHost(host);
  useSettings({});
  await queryRunner.run(`
    DROP SCHEMA IF EXISTS other CASCADE;
    DROP TABLE IF EXISTS orders, users;
    CREATE SCHEMA other;
    CREATE TABLE other.hidden (secret text);
    CREATE TABLE users (id integer PRIMARY KEY, email text NOT NULL, signed_up timestamptz);
    CREATE TABLE orders (id integer, user_id integer, total numeric(10, 2), note character varying(20));
    INSERT INTO users VALUES (1, 'ada@example.test', '2026-01-02T03:04:05Z'), (2, 'bob@example.test', NULL);
  `);
});

afterAll(() => {
  chatServer?.process.kill();
  slowServer?.process.kill();
});

beforeEach(() => {
  schemaIntrospector.dbId = null;
  schemaIntrospector.schema = null;
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('QueryRunner on the real worker', () => {
  it('gives the rows and columns of the document, with exact numbers', async () => {
    useSettings({});
    const result = await queryRunner.run(
      "SELECT id, email, 9223372036854775807::bigint AS big, 1.50::numeric AS price FROM users ORDER BY id",
    );
    expect(result.columns).toEqual(['id', 'email', 'big', 'price']);
    expect(result.rows).toEqual([
      [1, 'ada@example.test', 9223372036854775807n, '1.50'],
      [2, 'bob@example.test', 9223372036854775807n, '1.50'],
    ]);
  });

  it('columns of the same name over a join each keep their own value', async () => {
    useSettings({});
    const result = await queryRunner.run(
      'SELECT a.email, b.email FROM users a JOIN users b ON b.id = a.id + 1',
    );
    expect(result.columns).toEqual(['email', 'email']);
    expect(result.rows).toEqual([['ada@example.test', 'bob@example.test']]);
  });

  it('a bigint above 2^53 beside an md5 text keeps every digit, and the text stays a text', async () => {
    useSettings({});
    const result = await queryRunner.run(
      "SELECT 9007199254740993::bigint AS big, md5('a') AS hash, '12345678901234567890' AS digits, 42::bigint AS small",
    );
    expect(result.rows).toEqual([[9007199254740993n, '0cc175b9c0f1b6a831c399e269772661', '12345678901234567890', 42]]);
  });

  it('values JSON cannot hold come as the server writes them', async () => {
    useSettings({});
    const result = await queryRunner.run(
      "SELECT 'NaN'::float8 AS nan, '-Infinity'::float4 AS low, date '10000-01-01' AS far, 1.5::float8 AS plain",
    );
    expect(result.rows).toEqual([['NaN', '-Infinity', '10000-01-01', 1.5]]);
  });

  it('dates, times and bytes read as the server writes them, also in another time zone', async () => {
    useSettings({});
    const result = await queryRunner.run(
      "SET TimeZone = 'America/New_York'; SELECT date '2024-01-01' AS d, time '12:34:56.5' AS t, " +
        "timestamp '2024-01-01 12:34:56' AS ts, timestamptz '2024-01-01 12:34:56+00' AS tz, " +
        "'\\xdeadbeef00ff'::bytea AS b, 1.50::numeric AS n",
    );
    expect(result.rows).toEqual([
      ['2024-01-01', '12:34:56.5', '2024-01-01 12:34:56', '2024-01-01 07:34:56-05', '\\xdeadbeef00ff', '1.50'],
    ]);
  });

  it('an error after rows fails the run, and the rows that came are not the answer', async () => {
    useSettings({});
    const result = new QueryResult();
    await expect(
      queryRunner.run('SELECT 10 / (3000 - g) AS n FROM generate_series(1, 5000) g', result),
    ).rejects.toThrow('division by zero');
    expect(result.end?.error).toMatch(/division by zero/);
  });

  it('a statement without a result set gives empty lists and its command tag', async () => {
    useSettings({});
    expect(await queryRunner.run('CREATE TEMP TABLE scratch (a int)')).toEqual({
      rows: [],
      columns: [],
      cut: false,
      command: 'CREATE TABLE',
    });
  });

  it.each([
    ['an unknown table', {}, 'SELECT * FROM nope', /relation "nope" does not exist/],
    ['a wrong password', { password: 'not-the-password' }, 'SELECT 1', /password authentication failed/],
    ['a server that is not there', { host: '127.0.0.1', port: 1 }, 'SELECT 1', /connect|refused/i],
    ['TLS required by a server without it', { ssl: true }, 'SELECT 1', /SSL/],
  ])('fails with the server text for %s', async (_case, change, sql, message) => {
    useSettings({ databases: [{ ...database, ...change }] });
    await expect(queryRunner.run(sql)).rejects.toThrow(message);
  });

  it('a connection that does not allow changes reads but refuses to write', async () => {
    useSettings({ databases: [{ ...database, allowChanges: false }] });
    expect((await queryRunner.run('SELECT count(*)::int AS n FROM users')).rows).toEqual([[2]]);
    await expect(queryRunner.run("INSERT INTO users VALUES (3, 'eve@example.test', NULL)")).rejects.toThrow(
      'ERROR: cannot execute INSERT in a read-only transaction',
    );
  });

  it('a text longer than the environment holds runs through standard input', async () => {
    useSettings({});
    const long = 'x'.repeat(200_000);
    expect((await queryRunner.run(`SELECT '${long}' AS t`)).rows).toEqual([[long]]);
  });

  it('Stop ends the run and the statement on the server', async () => {
    useSettings({});
    const stop = new AbortController();
    const running = queryRunner.run('SELECT pg_sleep(30) AS stop_probe', undefined, stop.signal);
    const active = "SELECT count(*)::int AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS stop_probe'";
    while ((await queryRunner.run(active)).rows[0]![0] === 0) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    stop.abort(new QueryStoppedError());
    await expect(running).rejects.toBeInstanceOf(QueryStoppedError);
    // The cancel request came before the worker ended; well below the 30 s of the sleep.
    for (let i = 0; (await queryRunner.run(active)).rows[0]![0] !== 0; i += 1) {
      expect(i).toBeLessThan(200);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  });

  it("a password with a blank, a quote and a backslash reaches the server unchanged", async () => {
    useSettings({});
    const password = "p w'\\d";
    await queryRunner.run(`DROP ROLE IF EXISTS quirky; CREATE ROLE quirky LOGIN PASSWORD 'p w''\\d'`);
    useSettings({ databases: [{ ...database, user: 'quirky', password }] });
    expect((await queryRunner.run('SELECT current_user AS who')).rows).toEqual([['quirky']]);
  });
});

describe('introspection', () => {
  it('reads the tables of every schema, not only those of public', async () => {
    useSettings({});
    const catalog = await schemaIntrospector.getIntrospectedSchema();
    expect(catalog.tables.map((table) => `${table.schema}.${table.name}`)).toEqual([
      'other.hidden',
      'public.orders',
      'public.users',
    ]);
    expect(catalog.tables[2]?.columns.map((column) => column.dataType)).toEqual(['integer', 'text', 'timestamp with time zone']);
  });
});

describe('CompletionClient and generation on the real worker', () => {
  beforeEach(() => requestShapes.forget());

  const lmStudio = providerById('lm_studio');
  const server = providerById('compatible');
  const at = (path: string, apiKey = 'compat-key') => ({ apiBaseUrl: `${chatServer.baseUrl}${path}`, apiKey });
  const ask = (model: string, connection = at('/compat/v1'), extra: Partial<CompletionRequest> = {}) =>
    completionClient.complete({
      messages: [{ content: 'q', role: 'user' }],
      family: server,
      connection,
      model,
      onChunk: () => {},
      ...extra,
    });

  it("a full generation on LM Studio's only model streams into query and ends with the fenced SQL stripped", async () => {
    useSettings({ lmStudioUrl: `${chatServer.baseUrl}/lmstudio`, selectedModel: 'lm-studio' });
    const generator = new QueryGenerator();
    const seen: string[] = [];
    generator.subscribe(() => seen.push(generator.query ?? '<null>'));
    expect(await generator.generate('Which users signed up most recently')).toBe(true);
    expect(generator.query).toBe('SELECT email FROM users ORDER BY signed_up DESC;\n');
    const streamed = [...new Set(seen.slice(1, -2))];
    expect(streamed.length).toBeGreaterThan(1);
    // The box shows the SQL of the answer so far, never its fence.
    expect(sqlOfAnswer(ANSWER).startsWith(streamed.at(-1) ?? 'x')).toBe(true);
    for (let i = 1; i < streamed.length; i += 1) expect(streamed[i]?.startsWith(streamed[i - 1] ?? '')).toBe(true);
    expect(JSON.parse(host.runs.at(-1)?.env['REQUEST_BODY'] ?? '{}')).toMatchObject({ model: 'qwen2.5-coder-7b-instruct' });
  });

  it('a model that refuses max_tokens and temperature and streams every quirk gives the whole answer', async () => {
    const thinking: string[] = [];
    const runsBefore = host.runs.length;
    expect(await ask('strict-reasoner', at('/compat/v1/'), { onThinking: () => thinking.push('.') })).toBe(ANSWER);
    expect(host.runs.length - runsBefore).toBe(3);
    expect(thinking.length).toBeGreaterThan(0);
    // Remembered: the next request is right the first time.
    expect(await ask('strict-reasoner')).toBe(ANSWER);
    expect(host.runs.length - runsBefore).toBe(4);
    expect(Object.keys(JSON.parse(host.runs.at(-1)?.env['REQUEST_BODY'] ?? '{}'))).toEqual([
      'model',
      'messages',
      'max_completion_tokens',
      'top_p',
      'frequency_penalty',
      'presence_penalty',
      'stream',
    ]);
  });

  it.each([
    ['a wrong key', 'slow-coder', '/compat/v1', 'wrong', 'The server refused the request (401): Invalid API Key'],
    [
      'a model Ollama has not pulled',
      'llama3',
      '/ollama/v1',
      'x',
      'The server refused the request (404): model "llama3" not found, try pulling it first',
    ],
    ['an error inside the stream', 'failing-coder', '/compat/v1', 'compat-key', 'Provider returned error'],
    ['a plain-text error body', 'm', '/status/502/v1', 'x', 'The server could not answer (502): status 502'],
  ])('%s fails in words with the status', async (_case, model, path, key, message) => {
    await expect(ask(model, at(path, key))).rejects.toThrow(new Error(message));
  });

  it("OpenAI's wrong-key answer names the masked key", async () => {
    const failure = completionClient.complete({
      messages: [{ content: 'q', role: 'user' }],
      family: providerById('oai'),
      connection: at('/openai/v1', 'sk-abc-wrong-xyz'),
      model: 'gpt-4o',
      onChunk: () => {},
    });
    await expect(failure).rejects.toThrow(
      new Error(
        'OpenAI refused the request (401): Incorrect API key provided: sk-abc***xyz. You can find your API key at https://platform.openai.com/account/api-keys.',
      ),
    );
  });

  it('an answer cut at the output limit fails and keeps the part that came', async () => {
    const chunks: string[] = [];
    await expect(ask('cut-coder', at('/compat/v1'), { onChunk: (text) => chunks.push(text) })).rejects.toThrow(CutOffError);
    expect(chunks.at(-1)).toBe(ANSWER.slice(0, chunks.at(-1)?.length));
    expect(chunks.at(-1)?.length).toBeGreaterThan(0);
  });

  it('Stop ends a slow generation at once and keeps the SQL so far', async () => {
    useSettings({ compatibleUrl: `${chatServer.baseUrl}/compat/v1`, compatibleKey: 'compat-key', selectedProvider: 'compatible', selectedModel: 'slow-coder' });
    const generator = new QueryGenerator();
    generator.subscribe(() => {
      if ((generator.query ?? '').length >= 8) generator.stop();
    });
    const started = Date.now();
    expect(await generator.generate('Which users signed up most recently')).toBe(false);
    expect(Date.now() - started).toBeLessThan(ANSWER.length * 300);
    expect(generator.query?.length).toBeGreaterThanOrEqual(8);
    // The box shows the SQL of the answer so far, without its fence.
    expect(sqlOfAnswer(ANSWER).startsWith(generator.query ?? 'x')).toBe(true);
    expect(generator.isGeneratingQuery).toBe(false);
    expect(host.running.size).toBe(0);
  });

  it('a server that goes silent is given up with a message that says so', async () => {
    vi.stubEnv('IDLE_TIMEOUT_SECONDS', '2');
    await expect(ask('silent-coder')).rejects.toThrow(/error:the server stopped answering: nothing arrived for 2 seconds$/);
    vi.unstubAllEnvs();
  });

  it('a prompt larger than the environment can hold goes on standard input', async () => {
    const big = 'x'.repeat(300 * 1024);
    const failure = completionClient.complete({
      messages: [{ content: big, role: 'user' }],
      family: server,
      connection: at('/echo/v1'),
      model: 'm',
      onChunk: () => {},
    });
    // The echo scenario answers in plain text: the first line is what it read.
    await expect(failure).rejects.toThrow('Error parsing: method: POST');
    expect(host.runs.at(-1)?.env['INPUT_ON_STDIN']).toBe('REQUEST_BODY');
    expect(host.runs.at(-1)?.env).not.toHaveProperty('REQUEST_BODY');
  });

  it("a refused connection fails with the worker's fatal line", async () => {
    const failure = completionClient.complete({
      messages: [{ content: 'q', role: 'user' }],
      family: lmStudio,
      connection: { apiBaseUrl: 'http://127.0.0.1:1/v1', apiKey: 'lm-studio' },
      model: 'm',
      onChunk: () => {},
    });
    await expect(failure).rejects.toThrow(
      /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} POST "http:\/\/127\.0\.0\.1:1\/v1\/chat\/completions": .*connect/i,
    );
  });

  it('a worker killed mid-stream fails with the code null, keeping what had arrived', async () => {
    const chunks: string[] = [];
    const failure = completionClient.complete({
      messages: [{ content: 'q', role: 'user' }],
      family: lmStudio,
      connection: { apiBaseUrl: `${slowServer.baseUrl}/v1`, apiKey: 'lm-studio' },
      model: 'lm-studio',
      onChunk: (text) => {
        chunks.push(text);
        if (chunks.length === 1) host.killAll('SIGKILL');
      },
    });
    await expect(failure).rejects.toThrow(new Error('Could not generate query (code: null)'));
    expect(chunks).toHaveLength(1);
  });
});
