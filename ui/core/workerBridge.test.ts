import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { buildSettings } from './buildSettings';
import { setHost } from './host';
import { ConfigManager, defaultSettings, installConfigManager, type DatabaseConnection } from './settings';
import { shell } from './shell';
import { MemoryHost } from './testing/memoryHost';
import { resultLines } from './testing/resultLines';
import { QueryResult } from './queryResult';
import {
  buildCompletionBody,
  buildConnectionString,
  completionClient,
  getActiveDatabaseId,
  parseStreamLine,
  queryRunner,
  QueryStoppedError,
  resolveActiveDatabase,
  RunAbandoned,
  STDIN_QUERY_THRESHOLD,
} from './workerBridge';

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
        DB_READ_ONLY: '1',
        DB_QUERY: ' select 1 as n ',
        RESULT_FORM: 'lines',
        ROW_LIMIT: '100000',
        BYTE_LIMIT: String(256 * 1024 * 1024),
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
    memory.scriptedRuns.push({ stdout: [head, '{"rows":[[1,2]]}', '{"rows":[[3,4],[5,6]]}', end] });
    const result = new QueryResult();
    const seen: number[] = [];
    result.subscribe(() => seen.push(result.rows.length));
    const outcome = await queryRunner.run('select', result);
    expect(outcome.rows).toEqual([
      [1, 2],
      [3, 4],
      [5, 6],
    ]);
    expect(seen).toEqual([0, 1, 3, 3]);
    expect(result.end).toEqual({ error: null, cut: false, command: null });
  });

  it('passes the limits of the settings', async () => {
    installConfigManager(
      new ConfigManager({ ...defaultSettings(), databases: [first], resultRowLimit: 20, resultSizeLimitMb: 3 }),
    );
    memory.scriptedRuns.push({ stdout: resultLines(null) });
    await queryRunner.run('select');
    expect(memory.runs[0]?.env).toMatchObject({ ROW_LIMIT: '20', BYTE_LIMIT: String(3 * 1024 * 1024) });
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
    memory.scriptedRuns.push({ stdout: ['{"columns":["n"],"bigints":[]}', '{"rows":[[1]]}', '{"error":null}'] });
    const abort = new AbortController();
    const run = queryRunner.run('select 1', undefined, abort.signal);
    await vi.waitFor(() => expect(memory.runs).toHaveLength(1));
    abort.abort();
    await expect(run).rejects.toBeInstanceOf(RunAbandoned);
    expect(memory.killed).toEqual([1]);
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

describe('stream lines', () => {
  it.each([
    ['a content chunk', 'data: {"choices":[{"delta":{"content":"SEL"}}]}', { kind: 'content', text: 'SEL' }],
    ['a role-only delta', 'data: {"choices":[{"delta":{"role":"assistant"}}]}', { kind: 'skip' }],
    ['an empty content', 'data: {"choices":[{"delta":{"content":""}}]}', { kind: 'skip' }],
    ['an empty line', '', { kind: 'skip' }],
    ['the end marker', 'data: [DONE]', { kind: 'skip' }],
    ['a lone brace', '{', { kind: 'skip' }],
    ['no blank after the colon', 'data:{"choices":[{"delta":{"content":"x"}}]}', { kind: 'invalid' }],
    ['no choices', 'data: {"error":"x"}', { kind: 'invalid' }],
    ['no delta', 'data: {"choices":[{"text":"x"}]}', { kind: 'invalid' }],
  ])('%s', (_case, line, expected) => {
    expect(parseStreamLine(line)).toEqual(expected);
  });

  it('the request body is compact with the fixed fields in order', () => {
    expect(buildCompletionBody({ model: 'gpt-4', messages: [{ role: 'user', content: 'hi' }] as never })).toBe(
      '{"model":"gpt-4","messages":[{"role":"user","content":"hi"}],"temperature":0,"max_tokens":150,' +
        '"top_p":1,"frequency_penalty":0,"presence_penalty":0,"stream":true}',
    );
  });
});

describe('CompletionClient', () => {
  const chunk = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}`;

  function complete(baseUrl?: string) {
    const chunks: string[] = [];
    const result = completionClient.complete({
      messages: [{ content: 'q', role: 'user' }],
      apiKey: 'key',
      model: 'gpt-4',
      ...(baseUrl !== undefined ? { baseUrl } : {}),
      onChunk: (text) => chunks.push(text),
    });
    return { chunks, result };
  }

  it('hands over the text so far after each piece and completes with the whole', async () => {
    memory.scriptedRuns.push({
      stdout: ['data: {"choices":[{"delta":{"role":"assistant"}}]}', chunk('SEL'), '', chunk('ECT 1'), '', 'data: [DONE]'],
    });
    const { chunks, result } = complete();
    expect(await result).toBe('SELECT 1');
    expect(chunks).toEqual(['SEL', 'SELECT 1']);
    expect(memory.runs[0]?.env).toEqual({
      CMD_TO_RUN: 'oai',
      ENDPOINT: buildSettings.openAiBaseUrl,
      API_KEY: 'key',
      REQUEST_BODY: buildCompletionBody({ model: 'gpt-4', messages: [{ content: 'q', role: 'user' }] }),
    });
  });

  it('sends to the given base URL unchanged', async () => {
    memory.scriptedRuns.push({ stdout: [] });
    await complete('http://localhost:1234').result;
    expect(memory.runs[0]?.env['ENDPOINT']).toBe('http://localhost:1234');
  });

  it('a multi-line error body fails with its first line that carries something', async () => {
    memory.scriptedRuns.push({ stdout: ['{', '    "error": {', '        "message": "Incorrect API key"', '}'] });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow(new Error('Error parsing:     "error": {'));
    expect(chunks).toEqual([]);
  });

  it('after a bad line nothing more is handed over, whatever the end', async () => {
    memory.scriptedRuns.push({ stdout: [chunk('A'), 'data:{bad', chunk('B')], stderr: ['boom'], code: 1 });
    const { chunks, result } = complete();
    await expect(result).rejects.toThrow('Error parsing: data:{bad');
    expect(chunks).toEqual(['A']);
  });

  it('an onChunk that throws fails the call with the line', async () => {
    memory.scriptedRuns.push({ stdout: [chunk('A')] });
    const result = completionClient.complete({
      messages: [],
      apiKey: 'k',
      model: 'm',
      onChunk: () => {
        throw new Error('view gone');
      },
    });
    await expect(result).rejects.toThrow(`Error parsing: ${chunk('A')}`);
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
