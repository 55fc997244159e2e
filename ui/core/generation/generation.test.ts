import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  answerRoom,
  buildFixPrompt,
  buildPrompt,
  changesSchema,
  planFixPrompt,
  planPrompt,
  QueryGenerator,
  schemaIntrospector,
  type Conversation,
  type GeneratorState,
} from './generation';
import { resetQueryHistory } from '../history/history';
import { estimateTokens } from '../schema/schemaChoice';
import { setHost } from '../bridge/host';
import { ConfigManager, installConfigManager } from '../settings/configManager';
import { defaultSettings, type Settings } from '../settings/document';
import { shell } from '../bridge/shell';
import { MemoryHost } from '../testing/memoryHost';
import { resultLines } from '../testing/resultLines';
import { catalogLines, table } from '../testing/catalogRows';
import { plainSchemaText } from '../schema/schemaText';

describe('plain schema text', () => {
  it('writes one line per table, columns with their information_schema types', () => {
    const tables = [
      table('public', 'orders', [
        ['id', 'integer'],
        ['total', 'numeric'],
      ]),
      table('public', 'users', [
        ['id', 'integer'],
        ['email', 'text'],
      ]),
    ];
    expect(plainSchemaText(tables)).toBe('- orders: id (integer), total (numeric)\n- users: id (integer), email (text)');
    expect(plainSchemaText([])).toBe('');
  });
});

describe('prompt', () => {
  it('is the fixed text, byte for byte', () => {
    expect(buildPrompt('- t: a (integer)\n- u: b (text)', 'How many?')).toBe(
      '\n        Given the following Postgres tables each with the "public" table schema: - t: a (integer)\n' +
        '- u: b (text)\n    \n        Can you write a query to answer: How many??\n    \n' +
        '        If possible, select some relevant additional columns in the query.\n' +
        '        Respond with only the SQL query. No other text. Do not include any markdown.\n' +
        '        Remember to quote column names if necessary.\n' +
        '        Make sure that your query *only* uses fields/tables from the schema above!\n      ',
    );
  });

  it('an empty schema and an empty question leave the colons and the question mark', () => {
    const lines = buildPrompt('', '').split('\n');
    expect(lines[1]).toBe('        Given the following Postgres tables each with the "public" table schema: ');
    expect(lines[3]).toBe('        Can you write a query to answer: ?');
  });
});

describe('planPrompt', () => {
  const users = table('public', 'users', [
    ['id', 'integer'],
    ['email', 'text'],
  ]);
  const orders = table('public', 'orders', [
    ['id', 'integer'],
    ['total', 'numeric'],
  ]);
  const invoices = table('billing', 'invoices', [['id', 'integer']]);
  const catalog = (tables: ReturnType<typeof table>[]) => ({ serverVersion: '16.4 (Debian)', searchPath: ['public'], tables });
  const roomy = { contextTokens: 8_192, answerTokens: 1_024 };

  it('only public tables that fit: the plain prompt, byte for byte', () => {
    const plan = planPrompt(catalog([orders, users]), 'Who?', roomy);
    expect(plan.prompt).toBe(buildPrompt('- orders: id (integer), total (numeric)\n- users: id (integer), email (text)', 'Who?'));
    expect(plan.context).toEqual({ sent: ['public.orders', 'public.users'], all: ['public.orders', 'public.users'], pinsLeftOut: [] });
  });

  it('a table outside public: the rich prompt with qualified names and the version', () => {
    const { prompt, context } = planPrompt(catalog([invoices, users]), 'How many invoices?', roomy);
    const lines = prompt.split('\n');
    expect(lines[1]).toMatch(/^ {8}Given the following tables of a PostgreSQL 16\.4 database \(names without a schema are in public;/);
    expect(lines[1]).toMatch(/: - billing\.invoices: id integer$/);
    expect(lines[2]).toBe('- users: id integer, email text');
    expect(lines.slice(3)).toEqual(buildPrompt('', 'How many invoices?').split('\n').slice(2));
    expect(context.sent).toEqual(['billing.invoices', 'public.users']);
  });

  it('public tables that do not fit: a part, chosen for the question, named as a part', () => {
    const many = Array.from({ length: 200 }, (_, i) => table('public', `t${i}`, [['value', 'integer']]));
    const { prompt, context } = planPrompt(catalog([...many, users]), 'Which users have an email?', {
      contextTokens: 1_200,
      answerTokens: 300,
    });
    expect(context.sent).toContain('public.users');
    expect(context.sent.length).toBeLessThan(201);
    expect(prompt).toContain(`${context.sent.length} of its 201 tables, chosen for the question: `);
    expect(prompt.length / 3).toBeLessThanOrEqual(900);
  });

  it('pinned tables are sent whatever the question', () => {
    const many = Array.from({ length: 200 }, (_, i) => table('public', `t${i}`, [['value', 'integer']]));
    const { context } = planPrompt(catalog([...many, users]), 'users', { contextTokens: 1_200, answerTokens: 300 }, ['public.t7']);
    expect(context.sent).toEqual(expect.arrayContaining(['public.t7', 'public.users']));
  });

  it.each([
    [4_096, 4_096, 1_024],
    [128_000, 4_096, 4_096],
    [1_024, 16_384, 256],
  ])('a window of %i with an output limit of %i leaves %i for the answer', (window, limit, room) => {
    expect(answerRoom(window, limit)).toBe(room);
  });
});

describe('the prompt of a follow-up, with examples', () => {
  const orders = table('public', 'orders', [
    ['id', 'integer'],
    ['country', 'text'],
    ['total', 'numeric'],
  ]);
  const customers = table('public', 'customers', [['id', 'integer']]);
  const catalog = (tables: ReturnType<typeof table>[]) => ({ serverVersion: '16.4', searchPath: ['public'], tables });
  const exchange = (n: number, sqlLength = 10) => ({ question: `question ${n}`, sql: `SELECT ${n} ${'x'.repeat(sqlLength)}` });
  const example = { question: 'Revenue per country last year', sql: 'SELECT country, sum(total) FROM orders GROUP BY 1' };
  const roomy = { contextTokens: 8_192, answerTokens: 1_024 };

  it('says what the examples and the earlier exchanges are, examples first, the thread oldest first, then the question', () => {
    const conversation: Conversation = { thread: [exchange(1), exchange(2)], examples: [example] };
    const { prompt, conversation: sent, context } = planPrompt(catalog([orders]), 'Only the top five', roomy, [], conversation);
    const lines = prompt.split('\n');
    const at = (text: string) => lines.findIndex((line) => line.includes(text));
    expect(lines[at('Examples from this user')]).toMatch(/questions asked earlier of this database, each with the SQL that answered it/);
    expect(lines[at('follows earlier ones')]).toMatch(/oldest first, each with the SQL the user has for it now/);
    expect(lines.slice(at('Examples from this user') + 1, at('Examples from this user') + 3)).toEqual([
      `        Question: ${example.question}`,
      `        SQL: ${example.sql}`,
    ]);
    expect([at('Examples from'), at('Question: question 1'), at('Question: question 2'), at('answer: Only the top five?')]).toEqual(
      [at('Examples from'), at('Question: question 1'), at('Question: question 2'), at('answer: Only the top five?')].sort((a, b) => a - b),
    );
    expect(at('Examples from')).toBeLessThan(at('follows earlier ones'));
    expect(sent).toEqual({ threadSent: 2, threadTotal: 2, examples: [example] });
    expect(context.sent).toEqual(['public.orders']);
  });

  it.each<[string, Conversation, boolean, boolean]>([
    ['no thread, no examples: the prompt as ever', { thread: [], examples: [] }, false, false],
    ['a thread alone', { thread: [exchange(1)], examples: [] }, false, true],
    ['examples alone', { thread: [], examples: [example] }, true, false],
  ])('a heading only for what there is: %s', (_case, conversation, examples, thread) => {
    const { prompt } = planPrompt(catalog([orders]), 'q', roomy, [], conversation);
    expect(prompt.includes('Examples from this user')).toBe(examples);
    expect(prompt.includes('follows earlier ones')).toBe(thread);
    if (!examples && !thread) expect(prompt).toBe(buildPrompt('- orders: id (integer), country (text), total (numeric)', 'q'));
  });

  it('a long thread in a small window: the tables stay, the oldest exchanges go, the newest stay in order', () => {
    const budget = { contextTokens: 4_096, answerTokens: 1_024 };
    const thread = Array.from({ length: 12 }, (_, i) => exchange(i + 1, 900));
    const { prompt, conversation, context } = planPrompt(catalog([orders, customers]), 'And per month?', budget, [], { thread, examples: [example] });
    expect(context.sent).toEqual(['public.orders', 'public.customers']);
    expect(prompt).toContain('- orders: id (integer), country (text), total (numeric)');
    expect(conversation.threadTotal).toBe(12);
    expect(conversation.threadSent).toBeGreaterThan(0);
    expect(conversation.threadSent).toBeLessThan(12);
    const kept = thread.slice(12 - conversation.threadSent);
    const shown = [...prompt.matchAll(/Question: (question \d+)/g)].map((match) => match[1]);
    expect(shown).toEqual(kept.map((item) => item.question));
    expect(estimateTokens(prompt)).toBeLessThanOrEqual(budget.contextTokens - budget.answerTokens);
  });

  it('an example too long for the room is left out, a shorter one after it still goes', () => {
    const budget = { contextTokens: 1_500, answerTokens: 375 };
    const long = { question: 'Revenue by country', sql: `SELECT ${'x'.repeat(6_000)}` };
    const { prompt, conversation } = planPrompt(catalog([orders]), 'Revenue per country', budget, [], { thread: [], examples: [long, example] });
    expect(conversation.examples).toEqual([example]);
    expect(estimateTokens(prompt)).toBeLessThanOrEqual(budget.contextTokens - budget.answerTokens);
  });

  it('when the schema needs choosing, a follow-up that names no table gets the tables of the SQL before it', () => {
    const many = Array.from({ length: 200 }, (_, i) => table('public', `t${i}`, [['value', 'integer']]));
    const budget = { contextTokens: 1_600, answerTokens: 400 };
    const thread = [{ question: 'Revenue per country', sql: 'SELECT country, sum(total) FROM orders GROUP BY 1' }];
    const { context, conversation } = planPrompt(catalog([...many, orders]), 'Only the top five', budget, [], { thread, examples: [] });
    expect(context.sent).toContain('public.orders');
    expect(conversation.threadSent).toBe(1);
  });
});

describe('the fix prompt', () => {
  const failed = { question: 'How many users?', sql: 'SELECT count(*) FROM usres', error: 'ERROR:  relation "usres" does not exist' };

  it('gives the schema, the question, the query and the error, and asks for only the corrected SQL', () => {
    expect(buildFixPrompt('- users: id (integer)', failed).split('\n')).toEqual([
      'Given the following Postgres tables each with the "public" table schema: - users: id (integer)',
      '',
      'The following query was written to answer: How many users?',
      '',
      '<query>',
      'SELECT count(*) FROM usres',
      '</query>',
      '',
      'When it ran, PostgreSQL answered with this error:',
      '',
      '<error>',
      'ERROR:  relation "usres" does not exist',
      '</error>',
      '',
      'Write the corrected query. Fix what the error points at; keep the rest of the query as it is where it is right.',
      'Respond with only the corrected SQL query. No other text, no explanation. Do not include any markdown.',
      'Remember to quote column names if necessary.',
      'Make sure that your query *only* uses fields/tables from the schema above!',
    ]);
  });

  it('without a question it says what the query was written for', () => {
    expect(buildFixPrompt('', { ...failed, question: '  ' }).split('\n')[2]).toBe('The following query was written for these tables.');
  });

  it('the schema is planned as for a generation, the tables chosen for the question and the failed SQL', () => {
    const users = table('public', 'users', [['id', 'integer']]);
    const catalog = (tables: ReturnType<typeof table>[]) => ({ serverVersion: '16.4', searchPath: ['public'], tables });
    const small = planFixPrompt(catalog([users]), failed, { contextTokens: 8_192, answerTokens: 1_024 });
    expect(small.prompt).toBe(buildFixPrompt('- users: id (integer)', failed));
    expect(small.context.sent).toEqual(['public.users']);

    // The question names no table; the SQL names those it used.
    const many = Array.from({ length: 200 }, (_, i) => table('public', `t${i}`, [['value', 'integer']]));
    const customers = table('public', 'customers', [['name', 'text']]);
    const invoices = table('public', 'invoices', [['customer', 'text']]);
    const { prompt, context } = planFixPrompt(
      catalog([...many, customers, invoices, users]),
      { question: 'Anything?', sql: 'SELECT * FROM customers JOIN invoices ON name = customer', error: 'ERROR:  syntax error' },
      { contextTokens: 1_200, answerTokens: 300 },
    );
    expect(context.sent).toEqual(expect.arrayContaining(['public.customers', 'public.invoices']));
    expect(context.sent.length).toBeLessThan(203);
    expect(prompt).toContain(`${context.sent.length} of its 203 tables, chosen for the question: `);
    expect(prompt).toContain('<query>\nSELECT * FROM customers JOIN invoices ON name = customer\n</query>');
  });
});

describe('changesSchema', () => {
  it.each([
    ['CREATE TABLE t (a int)', true],
    ['  create index on t (a);', true],
    ['-- make it\nALTER TABLE t ADD b int', true],
    ['/* drop */ SELECT 1', false],
    ['insert into t values (1); drop table u', true],
    ['SELECT a INTO copy FROM t', true],
    ['SELECT * FROM t', false],
    ['INSERT INTO t VALUES (1)', false],
    ['GRANT SELECT ON t TO reader', true],
    ["COMMENT ON TABLE t IS 'the orders'", true],
    ["DO $$ BEGIN EXECUTE 'create table x ()'; END $$", true],
    ['UPDATE t SET created = 1', false],
  ])('%j: %s', (sql, expected) => {
    expect(changesSchema(sql)).toBe(expected);
  });
});

describe('QueryGenerator', () => {
  const shopA = { id: 'a', host: 'h', port: 5432, user: 'u', password: '', database: 'a' };
  const shopB = { ...shopA, id: 'b', database: 'b' };
  const usersTable = table('public', 'users', [['id', 'integer']]);
  const schemaDocument = catalogLines([usersTable]);
  const chunk = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}`;
  let memory: MemoryHost;
  let manager: ConfigManager;

  function start(settings: Partial<Settings>): void {
    manager = installConfigManager(
      new ConfigManager({
        ...defaultSettings(),
        databases: [shopA, shopB],
        openAiKey: 'sk',
        selectedProvider: 'oai',
        selectedModel: 'gpt-4o',
        ...settings,
      }),
    );
  }

  beforeEach(() => {
    memory = new MemoryHost();
    memory.storeValues.set('enable-analytics', 'true');
    setHost(memory);
    // Also forgets the checks of examples made against the schema read before.
    schemaIntrospector.invalidate();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });

  afterEach(() => {
    setHost(shell);
    vi.restoreAllMocks();
  });

  it('streams the SQL of the answer into query, never its fences', async () => {
    start({});
    memory.scriptedRuns.push({ stdout: schemaDocument });
    memory.scriptedRuns.push({ stdout: [chunk('```sql\nSELECT'), chunk(' 1;\n```'), 'data: [DONE]'] });
    const generator = new QueryGenerator();
    const seen: (string | null)[] = [];
    generator.subscribe(() => seen.push(generator.query));

    expect(await generator.generate('Who?')).toBe(true);
    // The second '' comes with what the prompt tells of the schema.
    // The last one comes with the end of the generation.
    expect(seen).toEqual(['', '', 'SELECT', 'SELECT 1;\n', 'SELECT 1;\n']);
    expect(generator.isGeneratingQuery).toBe(false);
    const request = JSON.parse(memory.runs[1]?.env['REQUEST_BODY'] ?? '{}') as { messages: { content: string }[] };
    expect(request.messages[0]?.content).toBe(buildPrompt('- users: id (integer)', 'Who?'));
  });

  it.each([
    ['a window of 4,096 tokens: a quarter of it', { openAiContextTokens: 4_096 }, 1_024],
    ['a window of 128,000 tokens: the output limit', { openAiContextTokens: 128_000 }, 4_096],
    ['a reasoning model in a window of 8,192 tokens: a quarter', { openAiContextTokens: 8_192, selectedModel: 'o3-mini' }, 2_048],
  ])('asks for an answer no longer than the room the prompt leaves: %s', async (_case, settings, limit) => {
    start(settings);
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [chunk('SELECT 1')] });
    await new QueryGenerator().generate('q');
    const request = JSON.parse(memory.runs[1]?.env['REQUEST_BODY'] ?? '{}') as Record<string, unknown>;
    expect(request['max_completion_tokens']).toBe(limit);
  });

  it('reads the whole catalogue whatever row limit the user set for their queries', async () => {
    start({ resultRowLimit: 1, resultSizeLimitMb: 1 });
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await new QueryGenerator().generate('q');
    const introspection = memory.runs.find((run) => run.env['CMD_TO_RUN'] === 'execQuery');
    expect(introspection?.env).not.toHaveProperty('ROW_LIMIT');
    expect(introspection?.env).not.toHaveProperty('BYTE_LIMIT');
  });

  // The worker's check documents: SQL the database plans, and SQL it refuses.
  const planned = '{"statements":[{"start":0,"end":8,"kind":"SELECT","changes":false,"checked":"planned","rows":1,"cost":1}]}';
  const refusedColumn =
    '{"statements":[{"start":0,"end":8,"kind":"SELECT","changes":false,"checked":"refused","error":{"message":"column \\"gone\\" does not exist"}}]}';

  // History entries of connection `a` that returned rows.
  async function historyOf(pairs: [string, string][]) {
    const history = resetQueryHistory();
    for (const [i, [question, sql]] of pairs.entries()) {
      const at = new Date(Date.UTC(2026, 11, 16, 10, 0, i)).toISOString();
      await history.record({ at, connectionId: 'a', connection: 'a', question, sql, rowCount: 2, error: null, elapsedMs: 3 });
    }
  }

  const promptOf = (run: { env: Record<string, string> } | undefined) =>
    (JSON.parse(run?.env['REQUEST_BODY'] ?? '{}') as { messages: { content: string }[] }).messages[0]?.content ?? '';

  it.each([
    ['examples on: the similar earlier question and its SQL go as an example', true, true],
    ['examples off in the settings: nothing of the history goes', false, false],
  ])('%s', async (_case, examplesFromHistory, sent) => {
    start({ examplesFromHistory, activeDatabaseId: 'a' });
    await historyOf([
      ['Which users signed up?', 'SELECT id FROM users'],
      ['Weather on Mars', 'SELECT 42'],
    ]);
    memory.scriptedRuns.push({ stdout: schemaDocument }, ...(sent ? [{ stdout: [planned] }] : []), { stdout: [chunk('SELECT 1')] });
    const generator = new QueryGenerator();
    await generator.generate('Which users signed up today?', 'a', [{ question: 'Anything', sql: 'SELECT 0' }]);
    const prompt = promptOf(memory.runs.at(-1));
    expect(prompt.includes('Question: Which users signed up?\n        SQL: SELECT id FROM users')).toBe(sent);
    expect(prompt).not.toContain('Weather on Mars');
    expect(prompt).toContain('Question: Anything\n        SQL: SELECT 0');
    expect(generator.getSnapshot().conversationContext).toEqual({
      connectionId: 'a',
      threadSent: 1,
      threadTotal: 1,
      examples: sent ? [{ question: 'Which users signed up?', sql: 'SELECT id FROM users' }] : [],
    });
  });

  it('an example whose SQL the database now refuses is skipped for the next, and each SQL is checked once until the schema is read again', async () => {
    start({ activeDatabaseId: 'a' });
    await historyOf([
      ['Which users signed up last week?', 'SELECT id FROM users WHERE true'],
      ['Which users signed up?', 'SELECT gone FROM users'],
    ]);
    const generator = new QueryGenerator();
    // The more similar first: its check refuses it.
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [refusedColumn] }, { stdout: [planned] }, { stdout: [chunk('SELECT 1')] });
    await generator.generate('Which users signed up today?', 'a');
    const checked = memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'checkQuery').map((run) => run.env['DB_QUERY']);
    expect(checked).toEqual(['SELECT gone FROM users', 'SELECT id FROM users WHERE true']);
    expect(generator.getSnapshot().conversationContext?.examples).toEqual([
      { question: 'Which users signed up last week?', sql: 'SELECT id FROM users WHERE true' },
    ]);
    expect(promptOf(memory.runs.at(-1))).not.toContain('SELECT gone');

    memory.scriptedRuns.push({ stdout: [chunk('SELECT 2')] });
    await generator.generate('Which users signed up yesterday?', 'a');
    expect(memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'checkQuery')).toHaveLength(2);

    schemaIntrospector.invalidate();
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [planned] }, { stdout: [planned] }, { stdout: [chunk('SELECT 3')] });
    await generator.generate('Which users signed up today?', 'a');
    expect(memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'checkQuery')).toHaveLength(4);
    expect(generator.getSnapshot().conversationContext?.examples).toHaveLength(2);
  });

  it('with auto-fix off the streamed text stays as it came', async () => {
    start({ autoFixQueries: false });
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [chunk(' ```sql\nx\n``` ')] });
    const generator = new QueryGenerator();
    await generator.generate('q');
    expect(generator.query).toBe(' ```sql\nx\n``` ');
  });

  it('introspects once per database, and again after switching', async () => {
    start({ activeDatabaseId: 'a' });
    const generator = new QueryGenerator();
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    memory.scriptedRuns.push({ stdout: [] });
    await generator.generate('q');
    await manager.set('activeDatabaseId', 'b', { persist: false });
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    const introspections = memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'execQuery');
    expect(introspections.map((run) => run.env['DB_URL'])).toEqual([
      expect.stringContaining("dbname='a'"),
      expect.stringContaining("dbname='b'"),
    ]);
  });

  it('a new generation supersedes the running one: its worker ends and it writes nothing more', async () => {
    start({});
    memory.scriptedRuns.push(
      { stdout: schemaDocument },
      { stdout: [chunk('first'), chunk(' one'), chunk(' more')] },
      { stdout: [chunk('second')] },
    );
    const generator = new QueryGenerator();
    const states: GeneratorState[] = [];
    let second: Promise<boolean> | null = null;
    generator.subscribe(() => {
      states.push(generator.getSnapshot());
      if (generator.query === 'first' && second === null) second = generator.generate('q2');
    });

    expect(await generator.generate('q1')).toBe(false);
    expect(generator.isGeneratingQuery).toBe(true);
    expect(await (second as unknown as Promise<boolean>)).toBe(true);
    expect(memory.killed).toEqual([2]);
    expect(states.map((state) => state.query)).not.toContain('first one');
    expect(states.at(-1)).toMatchObject({ query: 'second', isGeneratingQuery: false, isThinking: false });
    // Not generating only once, at the end of the second.
    expect(states.filter((state) => !state.isGeneratingQuery)).toHaveLength(1);
  });

  it('a fix streams the corrected SQL into query with the fix prompt; a generation supersedes it', async () => {
    start({});
    const failed = { question: 'Who?', sql: 'SELECT nme FROM users', error: 'column "nme" does not exist' };
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [chunk('```sql\nSELECT'), chunk(' id FROM users\n```')] });
    const generator = new QueryGenerator();
    const seen: (string | null)[] = [];
    generator.subscribe(() => seen.push(generator.query));
    expect(await generator.fix(failed)).toBe(true);
    // The last one comes with the end of the generation.
    expect(seen.slice(-3)).toEqual(['SELECT', 'SELECT id FROM users\n', 'SELECT id FROM users\n']);
    const request = JSON.parse(memory.runs[1]?.env['REQUEST_BODY'] ?? '{}') as { messages: { role: string; content: string }[] };
    expect(request.messages).toEqual([{ role: 'user', content: buildFixPrompt('- users: id (integer)', failed) }]);
    // A fix is no generation of a question: no usage event for it.
    expect(memory.requests).toEqual([]);

    memory.scriptedRuns.push({ stdout: [chunk('fixing'), chunk(' more')] }, { stdout: [chunk('generated')] });
    let generation: Promise<boolean> | null = null;
    generator.subscribe(() => {
      if (generator.query === 'fixing' && generation === null) generation = generator.generate('q');
    });
    expect(await generator.fix(failed)).toBe(false);
    expect(await (generation as unknown as Promise<boolean>)).toBe(true);
    expect(generator.getSnapshot()).toMatchObject({ query: 'generated', isGeneratingQuery: false });
    expect(memory.killed).toEqual([3]);
  });

  it('Stop ends the worker at once and keeps the SQL streamed so far', async () => {
    start({});
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [chunk('SELECT'), chunk(' 1'), chunk(' FROM t')] });
    const generator = new QueryGenerator();
    generator.subscribe(() => {
      if (generator.query === 'SELECT') generator.stop();
    });
    expect(await generator.generate('q')).toBe(false);
    expect(generator.getSnapshot()).toMatchObject({ query: 'SELECT', isGeneratingQuery: false, isThinking: false });
    expect(memory.killed).toEqual([2]);
  });

  it('after an invalidation the schema is read again; a read begun before it does not fill the cache', async () => {
    start({});
    const generator = new QueryGenerator();
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    schemaIntrospector.invalidate();
    memory.scriptedRuns.push({ stdout: schemaDocument });
    const reading = schemaIntrospector.getIntrospectedSchema();
    schemaIntrospector.invalidate();
    await reading;
    expect(schemaIntrospector.schema).toBeNull();
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    expect(memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'execQuery')).toHaveLength(3);
    expect(schemaIntrospector.schema?.tables).toEqual([usersTable]);
  });

  it('an edit that points the active connection at another database reads the schema again', async () => {
    start({ activeDatabaseId: 'a' });
    const generator = new QueryGenerator();
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    await manager.set('databases', [{ ...shopA, label: 'renamed' }, shopB], { persist: false });
    memory.scriptedRuns.push({ stdout: [] });
    await generator.generate('q');
    await manager.set('databases', [{ ...shopA, database: 'a2' }, shopB], { persist: false });
    memory.scriptedRuns.push({ stdout: schemaDocument }, { stdout: [] });
    await generator.generate('q');
    const introspections = memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'execQuery');
    expect(introspections.map((run) => run.env['DB_URL'])).toEqual([
      expect.stringContaining("dbname='a'"),
      expect.stringContaining("dbname='a2'"),
    ]);
  });

  it('an empty schema is not kept', async () => {
    start({});
    const empty = resultLines(null);
    memory.scriptedRuns.push({ stdout: empty }, { stdout: [] }, { stdout: empty }, { stdout: [] });
    const generator = new QueryGenerator();
    await generator.generate('q');
    await generator.generate('q');
    expect(memory.runs.filter((run) => run.env['CMD_TO_RUN'] === 'execQuery')).toHaveLength(2);
  });

  it('without an active database: fails before anything happens', async () => {
    start({ databases: [] });
    const generator = new QueryGenerator();
    await expect(generator.generate('q')).rejects.toThrow('No active database');
    expect(generator.query).toBeNull();
    expect(memory.runs).toEqual([]);
    expect(memory.requests).toEqual([]);
  });

  it.each([
    [
      'no provider: the schema is still fetched and cached',
      { openAiKey: null },
      [{ stdout: schemaDocument }],
      'AI model provider is not configured correctly',
      '',
    ],
    [
      'the introspection fails',
      {},
      [{ stdout: resultLines(null, [], { error: 'password authentication failed' }) }],
      'password authentication failed',
      '',
    ],
    [
      'the completion fails midway: the partial text stays',
      {},
      [{ stdout: schemaDocument }, { stdout: [chunk('SEL')], code: null, signal: 9 }],
      'Could not generate query (code: null)',
      'SEL',
    ],
  ])('%s', async (_case, settings, runs, message, query) => {
    start(settings);
    memory.scriptedRuns.push(...runs);
    const generator = new QueryGenerator();
    await expect(generator.generate('q')).rejects.toThrow(message);
    expect(generator.query).toBe(query);
    expect(generator.isGeneratingQuery).toBe(false);
  });

  it('an unconfigured provider leaves the schema cached for the next try', async () => {
    start({ openAiKey: null });
    memory.scriptedRuns.push({ stdout: schemaDocument });
    await new QueryGenerator().generate('q').catch(() => undefined);
    expect(schemaIntrospector.schema?.tables).toEqual([usersTable]);
    expect(schemaIntrospector.dbId).toBe('a');
  });
});
