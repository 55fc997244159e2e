import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { providerById, type ProviderFamily } from '../providers';
import { buildCompletionBody, OUTPUT_LIMIT, type ChatMessage } from '../providers/requestBody';
import { ConfigManager, installConfigManager } from '../settings/configManager';
import { type DatabaseConnection, defaultSettings } from '../settings/document';
import { shell } from '../bridge/shell';
import { MemoryHost } from '../testing/memoryHost';
import { resultLines } from '../testing/resultLines';
import { QueryResult } from '../results/queryResult';
import { buildConnectionString, getActiveDatabaseId, resolveActiveDatabase } from './activeDatabase';
import { completionClient, CutOffError, requestShapes, STDIN_BODY_BYTES } from './completionClient';
import { queryRunner, STDIN_QUERY_THRESHOLD } from './queryRunner';
import { QueryStoppedError, RunAbandoned } from './workerRuns';

const first: DatabaseConnection = { id: 'a', host: 'h1', port: 5432, user: 'u', password: '', database: 'd1' };
const second: DatabaseConnection = { ...first, id: 'b', host: 'h2' };

let memory: MemoryHost;

beforeEach(() => {
  memory = new MemoryHost();
  setHost(memory);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

afterEach(() => {
  setHost(shell);
  vi.restoreAllMocks();
});

describe('active database', () => {
  it.each([
    ['no connections', [], 'a', null],
    ['no id: the first', [first, second], null, 'a'],
    ['an empty id: the first', [first, second], '', 'a'],
    ['the named one', [first, second], 'b', 'b'],
    ['a deleted id: the first', [first, second], 'gone', 'a'],
  ])('%s', (_case, databases, activeId, expected) => {
    expect(resolveActiveDatabase(activeId, databases)?.id ?? null).toBe(expected);
  });

  it('is read from the settings at the moment of the call and never written back', () => {
    const manager = installConfigManager(new ConfigManager({ ...defaultSettings(), databases: [first, second] }));
    expect(getActiveDatabaseId()).toBe('a');
    expect(manager.get('activeDatabaseId')).toBeNull();
  });
});

describe('connection string', () => {
  it.each([
    [
      'the plain case',
      { ...first, user: 'root', host: 'localhost', database: 'shop' },
      "user='root' host='localhost' port='5432' dbname='shop' sslmode='disable'",
    ],
    ['ssl true', { ...first, ssl: true }, "user='u' host='h1' port='5432' dbname='d1' sslmode='require'"],
    ['ssl false', { ...first, ssl: false }, "user='u' host='h1' port='5432' dbname='d1' sslmode='disable'"],
    [
      'verify-full with a CA file',
      { ...first, ssl: true, sslMode: 'verify-full' as const, sslRootCert: "/certs/it's ca.crt" },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='verify-full' sslrootcert='/certs/it\\'s ca.crt'",
    ],
    [
      "verify-full without one: libpq's default file",
      { ...first, ssl: true, sslMode: 'verify-full' as const, sslRootCert: '' },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='verify-full'",
    ],
    [
      'a CA file kept from before while SSL is off',
      { ...first, ssl: false, sslMode: 'verify-full' as const, sslRootCert: '/ca.crt' },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='disable'",
    ],
    [
      'quotes, backslashes and blanks in values',
      { ...first, user: "o'brien", password: "p w'\\x", database: 'my db' },
      "user='o\\'brien' host='h1' port='5432' dbname='my db' sslmode='disable' password='p w\\'\\\\x'",
    ],
    [
      'a client certificate, its key and passphrase with SSL',
      { ...first, ssl: true, sslCert: '/c/me.crt', sslKey: '/c/me.key', sslKeyPassword: "k'y" },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='require' sslcert='/c/me.crt' sslkey='/c/me.key' sslpassword='k\\'y'",
    ],
    [
      'a client certificate kept from before while SSL is off',
      { ...first, ssl: false, sslCert: '/c/me.crt', sslKey: '/c/me.key', sslKeyPassword: 'k' },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='disable'",
    ],
    [
      'a service, after the values the connection sets',
      { ...first, service: 'sales', password: 'pw' },
      "user='u' host='h1' port='5432' dbname='d1' sslmode='disable' password='pw' service='sales'",
    ],
  ])('%s', (_case, connection, expected) => {
    expect(buildConnectionString(connection)).toBe(expected);
  });
});

describe('QueryRunner', () => {
  beforeEach(() => {
    installConfigManager(new ConfigManager({ ...defaultSettings(), databases: [first], activeDatabaseId: 'a' }));
  });

  it('runs the worker with the SQL untouched and gives rows and columns', async () => {
    memory.scriptedRuns.push({ stdout: resultLines(['n'], [[1]]) });
    expect(await queryRunner.run(' select 1 as n ')).toEqual({ rows: [[1]], columns: ['n'], cut: false, command: null });
    expect(memory.runs[0]).toEqual({
      program: 'binaries/sidecar',
      args: [],
      env: {
        CMD_TO_RUN: 'execQuery',
        DB_URL: buildConnectionString(first),
        CONNECT_TIMEOUT: '10',
        DB_READ_ONLY: '1',
        DB_QUERY: ' select 1 as n ',
        RESULT_FORM: 'lines',
        ROW_LIMIT: '100000',
        BYTE_LIMIT: String(64 * 1024 * 1024),
      },
    });
  });

  it('runs read-write only on a connection that allows changes', async () => {
    installConfigManager(
      new ConfigManager({ ...defaultSettings(), databases: [{ ...first, allowChanges: true }], activeDatabaseId: 'a' }),
    );
    memory.scriptedRuns.push({ stdout: resultLines(null) });
    await queryRunner.run('delete from t');
    expect(memory.runs[0]?.env).not.toHaveProperty('DB_READ_ONLY');
  });

  it('passes a long text on standard input and a short one in the environment', async () => {
    const long = `select '${'é'.repeat(STDIN_QUERY_THRESHOLD / 2)}' as t`;
    const short = 'é'.repeat(STDIN_QUERY_THRESHOLD / 2 - 1);
    for (let i = 0; i < 2; i += 1) memory.scriptedRuns.push({ stdout: resultLines(null) });
    await queryRunner.run(long);
    await queryRunner.run(short);
    expect(memory.runs[0]?.stdin).toBe(long);
    expect(memory.runs[0]?.env['INPUT_ON_STDIN']).toBe('DB_QUERY');
    expect(memory.runs[0]?.env).not.toHaveProperty('DB_QUERY');
    expect(memory.runs[1]?.stdin).toBeUndefined();
    expect(memory.runs[1]?.env['DB_QUERY']).toBe(short);
    expect(memory.runs[1]?.env).not.toHaveProperty('INPUT_ON_STDIN');
  });

  it('a Stop ends the worker and fails with QueryStoppedError, whatever the worker still says', async () => {
    memory.scriptedRuns.push({ stdout: ['{"columns":["n"],"bigints":[]}'], untilKilled: true });
    const stop = new AbortController();
    const result = new QueryResult();
    const running = queryRunner.run('select pg_sleep(60)', result, stop.signal);
    await vi.waitFor(() => expect(result.columns).toEqual(['n']));
    stop.abort(new QueryStoppedError());
    await expect(running).rejects.toBeInstanceOf(QueryStoppedError);
    expect(memory.killed).toEqual([1]);
    expect(result.end).toBeNull();
  });

  it('a Stop before the run starts starts no worker and fails with QueryStoppedError', async () => {
    const stop = new AbortController();
    stop.abort(new QueryStoppedError());
    await expect(queryRunner.run('select 1', undefined, stop.signal)).rejects.toBeInstanceOf(QueryStoppedError);
    expect(memory.runs).toEqual([]);
  });

  it('hands each batch on as it comes and resolves when the last row is in', async () => {
    const [head, , end] = resultLines(['a', 'a'], [[1, 2]]) as [string, string, string];
    memory.scriptedRuns.push({ stdout: [head, '{"count":1,"values":[[1],[2]]}', '{"count":2,"values":[[3,5],[4,6]]}', end] });
    const result = new QueryResult();
    const seen: number[] = [];
    result.subscribe(() => seen.push(result.rowCount));
    const outcome = await queryRunner.run('select', result);
    expect(outcome.rows).toEqual([
      [1, 2],
      [3, 4],
      [5, 6],
    ]);
    expect(seen).toEqual([0, 1, 3, 3]);
    // Columns of the same name keep their own values in the result as held.
    expect([result.column(0), result.column(1)]).toEqual([
      [1, 3, 5],
      [2, 4, 6],
    ]);
    expect([result.value(2, 1), result.value(3, 0), result.value(0, 2)]).toEqual([6, undefined, undefined]);
    expect(result.end).toEqual({ error: null, cut: false, command: null });
  });

  it('is over at the last line, without waiting for the worker to end, and leaves the worker to end by itself', async () => {
    memory.scriptedRuns.push({ stdout: resultLines(['n'], [[1]]), untilKilled: true });
    const result = new QueryResult();
    expect((await queryRunner.run('select 1 as n', result)).rows).toEqual([[1]]);
    expect(result.end).toEqual({ error: null, cut: false, command: null });
    expect(memory.killed).toEqual([]);
  });

  it('passes the limits of the settings', async () => {
    installConfigManager(
      new ConfigManager({ ...defaultSettings(), databases: [first], resultRowLimit: 20, resultSizeLimitMb: 3 }),
    );
    memory.scriptedRuns.push({ stdout: resultLines(null) });
    await queryRunner.run('select');
    expect(memory.runs[0]?.env).toMatchObject({ ROW_LIMIT: '20', BYTE_LIMIT: String(3 * 1024 * 1024) });
    // The app's own reads (the catalogue) come whole, whatever the user's limits.
    memory.scriptedRuns.push({ stdout: resultLines(null) });
    await queryRunner.run('select', undefined, undefined, 'none');
    expect(memory.runs[1]?.env).not.toHaveProperty('ROW_LIMIT');
    expect(memory.runs[1]?.env).not.toHaveProperty('BYTE_LIMIT');
  });

  it('gives the command tag and the cut of the last line', async () => {
    memory.scriptedRuns.push({ stdout: resultLines(null, [], { command: 'UPDATE 3' }) });
    expect(await queryRunner.run('update')).toEqual({ rows: [], columns: [], cut: false, command: 'UPDATE 3' });
    memory.scriptedRuns.push({ stdout: resultLines(['n'], [[1]], { cut: true }) });
    expect((await queryRunner.run('select')).cut).toBe(true);
  });

  it.each([
    ['before any row', resultLines(null, [], { error: 'relation "nope" does not exist' })],
    ['after rows', resultLines(['n'], [[1]], { error: 'relation "nope" does not exist' })],
  ])('fails with the error text of the last line, %s', async (_case, stdout) => {
    memory.scriptedRuns.push({ stdout });
    await expect(queryRunner.run('select * from nope')).rejects.toThrow('relation "nope" does not exist');
  });

  it.each([
    ["the worker's fatal line", { stderr: ['2026/12/15 10:00:00 Error marshalling to JSON: bad'], code: 1 }, '2026/12/15 10:00:00 Error marshalling to JSON: bad'],
    ['every line of a longer message', { stderr: ['first', 'second'], code: 1 }, 'first\nsecond'],
    ['the program and its exit status when it printed nothing', { code: 2 }, 'The worker (sidecar) ended with exit status 2 without an answer'],
    ['the signal that ended a silent worker', { code: null, signal: 9 }, 'The worker (sidecar) was ended by signal 9 without an answer'],
    ['the exit status of a worker that ended well but printed nothing', { code: 0 }, 'The worker (sidecar) ended with exit status 0 without an answer'],
  ])('fails with %s when no document came', async (_name, run, message) => {
    memory.scriptedRuns.push(run);
    await expect(queryRunner.run('select 1')).rejects.toThrow(new Error(message));
  });

  it('a run given up ends its worker and rejects as abandoned, whatever the worker still says', async () => {
    memory.scriptedRuns.push({ stdout: resultLines(['n'], [[1]]) });
    const abort = new AbortController();
    const result = new QueryResult();
    // Given up at the worker's first line, while a row and the last line are still to come.
    result.subscribe(() => abort.abort());
    await expect(queryRunner.run('select 1', result, abort.signal)).rejects.toBeInstanceOf(RunAbandoned);
    expect(memory.killed).toEqual([1]);
    expect(result.rowCount).toBe(0);
  });

  it('a run given up before it starts starts no worker', async () => {
    const abort = new AbortController();
    abort.abort();
    await expect(queryRunner.run('select 1', undefined, abort.signal)).rejects.toBeInstanceOf(RunAbandoned);
    expect(memory.runs).toEqual([]);
  });

  it('fails with "No active database" without starting the worker', async () => {
    installConfigManager(new ConfigManager(defaultSettings()));
    await expect(queryRunner.run('select 1')).rejects.toThrow('No active database');
    expect(memory.runs).toEqual([]);
  });
});

describe('CompletionClient', () => {
  const chunk = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}`;
  const openAi = providerById('oai');
  const server = providerById('compatible');
  const connection = { apiBaseUrl: 'http://127.0.0.1:9/v1', apiKey: 'key' };
  const statusLine = (status: number) => `2026/12/16 10:00:00 HTTP status ${status} from POST "http://127.0.0.1:9/v1/chat/completions"`;
  const refusal = (param: string, message: string) => JSON.stringify({ error: { message, type: 'invalid_request_error', param, code: 'unsupported_parameter' } });

  beforeEach(() => requestShapes.forget());

  function complete(options: { family?: ProviderFamily; model?: string; stop?: AbortSignal; abort?: AbortSignal; messages?: ChatMessage[] } = {}) {
    const chunks: string[] = [];
    let thinking = 0;
    const result = completionClient.complete({
      messages: options.messages ?? [{ content: 'q', role: 'user' }],
      family: options.family ?? server,
      connection,
      model: options.model ?? 'gpt-4o',
      onChunk: (text) => chunks.push(text),
      onThinking: () => (thinking += 1),
      ...(options.stop ? { stop: options.stop } : {}),
      ...(options.abort ? { abort: options.abort } : {}),
    });
    return { chunks, result, thinking: () => thinking };
  }

  const bodyOf = (run: number) => JSON.parse(memory.runs[run]?.env['REQUEST_BODY'] ?? 'null') as Record<string, unknown>;

  it('hands over the text so far after each piece and completes with the whole', async () => {
    memory.scriptedRuns.push({
      stdout: ['data: {"choices":[{"delta":{"role":"assistant"}}]}', chunk('SEL'), '', ': keep-alive', chunk('ECT 1'), '', 'data: [DONE]'],
    });
    const { chunks, result } = complete();
    expect(await result).toBe('SELECT 1');
    expect(chunks).toEqual(['SEL', 'SELECT 1']);
    expect(memory.runs[0]?.env).toEqual({
      CMD_TO_RUN: 'oai',
      API_BASE_URL: 'http://127.0.0.1:9/v1',
      API_KEY: 'key',
      REQUEST_BODY: buildCompletionBody({
        model: 'gpt-4o',
        messages: [{ content: 'q', role: 'user' }],
        shape: { limitParam: 'max_tokens', dropped: [] },
        outputLimit: OUTPUT_LIMIT,
      }),
    });
  });

  it("asks OpenAI's models with max_completion_tokens, and its reasoning models without sampling parameters", async () => {
    memory.scriptedRuns.push({ stdout: [] }, { stdout: [] });
    await complete({ family: openAi, model: 'gpt-4o' }).result;
    await complete({ family: openAi, model: 'gpt-5' }).result;
    expect(bodyOf(0)).toMatchObject({ max_completion_tokens: OUTPUT_LIMIT, temperature: 0 });
    expect(Object.keys(bodyOf(1))).toEqual(['model', 'messages', 'max_completion_tokens', 'stream']);
  });

  it('a refused parameter is renamed or left out, once each, and remembered for the model', async () => {
    memory.scriptedRuns.push(
      {
        stdout: [refusal('max_tokens', "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.")],
        stderr: [statusLine(400)],
        code: 1,
      },
      {
        stdout: [refusal('temperature', "Unsupported value: 'temperature' does not support 0 with this model.")],
        stderr: [statusLine(400)],
        code: 1,
      },
      { stdout: [chunk('SELECT 1')] },
      { stdout: [chunk('SELECT 2')] },
    );
    const first = complete({ model: 'strict' });
    expect(await first.result).toBe('SELECT 1');
    expect(first.chunks).toEqual(['SELECT 1']);
    expect(bodyOf(2)).not.toHaveProperty('max_tokens');
    expect(bodyOf(2)).not.toHaveProperty('temperature');
    expect(bodyOf(2)).toMatchObject({ max_completion_tokens: OUTPUT_LIMIT, top_p: 1 });

    // Right the first time from now on, also after a restart.
    requestShapes.forget();
    expect(await complete({ model: 'strict' }).result).toBe('SELECT 2');
    expect(memory.runs).toHaveLength(4);
    expect(bodyOf(3)).toEqual(bodyOf(2));
  });

  it('a refusal that comes again is shown, with the status', async () => {
    const body = refusal('temperature', "Unsupported value: 'temperature' does not support 0 with this model.");
    for (let i = 0; i < 2; i += 1) memory.scriptedRuns.push({ stdout: [body], stderr: [statusLine(400)], code: 1 });
    await expect(complete().result).rejects.toThrow(
      "The server refused the request (400): Unsupported value: 'temperature' does not support 0 with this model.",
    );
    expect(memory.runs).toHaveLength(2);
  });

  it.each([
    [
      'a wrong key, its body over several lines',
      ['{', '  "error": {', '    "message": "Incorrect API key provided: sk-abc***xyz.",', '    "code": "invalid_api_key"', '  }', '}'],
      401,
      'OpenAI refused the request (401): Incorrect API key provided: sk-abc***xyz.',
    ],
    ['an unknown model', ['{"error":{"message":"The model `gpt-4` does not exist"}}'], 404, 'OpenAI refused the request (404): The model `gpt-4` does not exist'],
    ['a plain-text body', ['upstream connect error'], 503, 'OpenAI could not answer (503): upstream connect error'],
  ])('an error answer: %s', async (_case, stdout, status, message) => {
    memory.scriptedRuns.push({ stdout, stderr: [statusLine(status)], code: 1 });
    const { chunks, result } = complete({ family: openAi });
    await expect(result).rejects.toThrow(new Error(message));
    expect(chunks).toEqual([]);
  });

  it('an error in the stream ends it with its message, keeping what came before', async () => {
    memory.scriptedRuns.push({ stdout: [chunk('SELECT'), 'data: {"error":{"message":"Provider returned error"}}', chunk('x')] });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow(new Error('Provider returned error'));
    expect(chunks).toEqual(['SELECT']);
  });

  it('an answer cut at the output limit fails and keeps the part', async () => {
    memory.scriptedRuns.push({
      stdout: [chunk('SELECT a'), 'data: {"choices":[{"delta":{"content":", b"},"finish_reason":"length"}]}', 'data: [DONE]'],
    });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow(CutOffError);
    expect(chunks).toEqual(['SELECT a', 'SELECT a, b']);
  });

  it('reasoning never reaches the text; it is told as thinking', async () => {
    memory.scriptedRuns.push({
      stdout: [
        'data: {"choices":[{"delta":{"reasoning_content":"The user wants"}}]}',
        'data: {"choices":[{"delta":{"reasoning_content":" names"}}]}',
        chunk('SELECT name'),
      ],
    });
    const { chunks, result, thinking } = complete();
    expect(await result).toBe('SELECT name');
    expect(chunks).toEqual(['SELECT name']);
    expect(thinking()).toBe(2);
  });

  it('after a bad line nothing more is handed over, whatever the end', async () => {
    memory.scriptedRuns.push({ stdout: [chunk('A'), 'data: {bad', chunk('B')], stderr: ['boom'], code: 1 });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow('Error parsing: data: {bad');
    expect(chunks).toEqual(['A']);
  });

  it('an onChunk that throws fails the call with the line', async () => {
    memory.scriptedRuns.push({ stdout: [chunk('A')] });
    const result = completionClient.complete({
      messages: [],
      family: server,
      connection,
      model: 'm',
      onChunk: () => {
        throw new Error('view gone');
      },
    });
    await expect(result).rejects.toThrow(`Error parsing: ${chunk('A')}`);
  });

  // Stop keeps what came; a newer request's abort gives the run up.
  it.each([
    { by: 'stop' as const, after: 2, chunks: ['SELECT', 'SELECT 1'] },
    { by: 'abort' as const, after: 1, chunks: ['SELECT'] },
  ])('$by ends the worker and no chunk comes after it', async ({ by, after, chunks: expected }) => {
    memory.scriptedRuns.push({ stdout: [chunk('SELECT'), chunk(' 1'), chunk(' FROM'), chunk(' t')] });
    const ending = new AbortController();
    const chunks: string[] = [];
    const result = completionClient.complete({
      messages: [],
      family: server,
      connection,
      model: 'm',
      onChunk: (text) => {
        chunks.push(text);
        if (chunks.length === after) ending.abort();
      },
      [by]: ending.signal,
    });
    if (by === 'stop') expect(await result).toBe('SELECT 1');
    else await expect(result).rejects.toBeInstanceOf(RunAbandoned);
    expect(chunks).toEqual(expected);
    expect(memory.killed).toEqual([1]);
  });

  it('a long body goes on standard input', async () => {
    memory.scriptedRuns.push({ stdout: [] }, { stdout: [] });
    await complete({ messages: [{ role: 'user', content: 'x'.repeat(STDIN_BODY_BYTES) }] }).result;
    await complete().result;
    expect(memory.runs[0]?.env['INPUT_ON_STDIN']).toBe('REQUEST_BODY');
    expect(memory.runs[0]?.env).not.toHaveProperty('REQUEST_BODY');
    expect(JSON.parse(memory.runs[0]?.stdin ?? 'null')).toMatchObject({ model: 'gpt-4o' });
    expect(memory.runs[1]?.env).not.toHaveProperty('INPUT_ON_STDIN');
    expect(memory.runs[1]?.stdin).toBeUndefined();
  });

  it.each([
    ['the fatal line when there is one', { stderr: ['2026/12/15 10:00:00 connection refused'], code: 1 }, '2026/12/15 10:00:00 connection refused'],
    ['the code when standard error is empty', { code: 3 }, 'Could not generate query (code: 3)'],
    ['null for a signal', { code: null, signal: 9 }, 'Could not generate query (code: null)'],
  ])('a failed run: %s', async (_case, script, message) => {
    memory.scriptedRuns.push({ stdout: [chunk('partial')], ...script });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow(message);
    expect(chunks).toEqual(['partial']);
  });
});
