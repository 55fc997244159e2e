// Turns a question into SQL: the schema of the active database, a fixed
// prompt, and the model's answer streamed into `query`.
import { reportEvent } from '../analytics/analytics';
import { contextWindow, resolveModel } from './models';
import { configManager, pinnedTables } from '../settings/configManager';
import { getActiveDatabase, getActiveDatabaseId } from '../worker/activeDatabase';
import { completionClient } from '../worker/completionClient';
import { queryRunner } from '../worker/queryRunner';
import { catalogQuery, qualifiedName, readCatalog, type SchemaCatalog } from '../schema/schemaCatalog';
import { chooseTables, estimateTokens, schemaIndex } from '../schema/schemaChoice';
import { onlyPublic, plainSchemaText, richHeading } from '../schema/schemaText';
import { failureText } from '../common/failures';
import { sqlOfAnswer } from './sqlAnswer';
import { queryHistory } from '../history/history';
import { chooseExamples, MAX_EXAMPLES, type Example } from '../history/examples';
import { queryChecker } from '../sql/queryChecker';
import { summarizeCheck } from '../sql/checkSummary';
import { errorMessage, logError } from '../common/log';
import type { Exchange } from '../history/threads';

// Holds the catalogue of one database, the last one asked for, until the
// active database changes or `invalidate` says the schema may have changed.
export class SchemaIntrospector {
  dbId: string | null = null;
  schema: SchemaCatalog | null = null;
  // Counts invalidations, so that a read begun before one does not fill the cache.
  private epoch = 0;
  // Where the held catalogue was read: an edit that points the same connection at
  // another server or database makes it another database.
  private place: string | null = null;

  private static placeOf(connection: { host: string; port: number; database: string; user: string }): string {
    return JSON.stringify([connection.host, connection.port, connection.database, connection.user]);
  }

  // The catalogue held for the active database, without reading one.
  held(): SchemaCatalog | null {
    const connection = getActiveDatabase();
    if (connection === null) return null;
    return this.dbId === connection.id && this.place === SchemaIntrospector.placeOf(connection) ? this.schema : null;
  }

  async getIntrospectedSchema(): Promise<SchemaCatalog> {
    const connection = getActiveDatabase();
    if (connection === null) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    const held = this.held();
    if (held) return held;
    const epoch = this.epoch;
    // The whole catalogue, whatever row limit the user set for their own queries.
    const { columns, rows } = await queryRunner.run(catalogQuery, undefined, undefined, 'none');
    const schema = readCatalog(columns, rows);
    // An empty database is read again next time: its tables may be on their way.
    if (epoch === this.epoch && schema.tables.length > 0) {
      this.schema = schema;
      this.dbId = connection.id;
      this.place = SchemaIntrospector.placeOf(connection);
    }
    return schema;
  }

  // Changes whenever the held catalogue may no longer be the database's.
  get generation(): number {
    return this.epoch;
  }

  // The next generation reads the schema again.
  invalidate(): void {
    this.epoch += 1;
    this.dbId = null;
    this.schema = null;
  }
}

const schemaChangingCommands = new Set(['ALTER', 'COMMENT', 'CREATE', 'DO', 'DROP', 'GRANT', 'IMPORT', 'REVOKE']);

// Whether running this SQL text may change the tables, columns or comments the
// schema text lists: any of its statements starts with a DDL keyword (GRANT and
// REVOKE change what the catalogue query shows), or is a SELECT ... INTO. Judged from
// the text alone, and on the side of reading the schema again.
export function changesSchema(sql: string): boolean {
  const statements = sql
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, ' ')
    .replace(/--[^\n]*/g, ' ')
    .split(';');
  return statements.some((statement) => {
    const words = statement.trim().toUpperCase();
    const first = /^[A-Z]+/.exec(words)?.[0] ?? '';
    return schemaChangingCommands.has(first) || (first === 'SELECT' && /\bINTO\b/.test(words));
  });
}

export const schemaIntrospector = new SchemaIntrospector();

const PLAIN_HEADING = 'Given the following Postgres tables each with the "public" table schema: ';

// What a prompt carries of the user's conversation and history: the earlier
// exchanges of the thread (oldest first) and examples (most similar first).
export interface Conversation {
  thread: readonly Exchange[];
  examples: readonly Example[];
}

export const NO_CONVERSATION: Conversation = { thread: [], examples: [] };

const EXAMPLES_HEADING =
  "Examples from this user's own history: questions asked earlier of this database, each with the SQL that answered it. " +
  'They show how this database is queried; they are not part of the question.';
const THREAD_HEADING =
  'This question follows earlier ones in the same conversation, oldest first, each with the SQL the user has for it now ' +
  '(the user may have edited it: that SQL is what the user means). The new question may refer to them.';

function pairLines({ question, sql }: Exchange | Example): string {
  return `        Question: ${question}\n        SQL: ${sql}`;
}

// A part of the prompt under its heading, with the blank line after it.
function section(heading: string, items: readonly (Exchange | Example)[]): string[] {
  return items.length === 0 ? [] : [`        ${heading}`, ...items.map(pairLines), '    '];
}

export function buildPrompt(
  schemaText: string,
  question: string,
  heading: string = PLAIN_HEADING,
  { thread, examples }: Conversation = NO_CONVERSATION,
): string {
  return [
    '',
    `        ${heading}${schemaText}`,
    '    ',
    ...section(EXAMPLES_HEADING, examples),
    ...section(THREAD_HEADING, thread),
    `        Can you write a query to answer: ${question}?`,
    '    ',
    '        If possible, select some relevant additional columns in the query.',
    '        Respond with only the SQL query. No other text. Do not include any markdown.',
    '        Remember to quote column names if necessary.',
    '        Make sure that your query *only* uses fields/tables from the schema above!',
    '      ',
  ].join('\n');
}

export interface PromptBudget {
  // The model's context window in tokens.
  contextTokens: number;
  // The most the answer may take.
  answerTokens: number;
}

// What one prompt told the model about the database.
export interface SchemaContext {
  // Qualified names ("public.orders") of the tables sent, in catalogue order.
  sent: string[];
  // Every table of the database, qualified, in catalogue order.
  all: string[];
  // Pinned tables that did not fit the budget.
  pinsLeftOut: string[];
}

// What one prompt carried of the conversation and the history.
export interface ConversationContext {
  // The thread's newest exchanges sent, of all it holds; the oldest go first.
  threadSent: number;
  threadTotal: number;
  // The examples sent, the most similar first.
  examples: Example[];
}

export interface PromptPlan {
  prompt: string;
  context: SchemaContext;
  conversation: ConversationContext;
}

// Room for the answer: the model's output limit, but never more than a
// quarter of a small context window (an SQL answer is short).
export function answerRoom(contextTokens: number, outputLimit: number): number {
  return Math.min(outputLimit, Math.floor(contextTokens / 4));
}

// The tables a prompt tells the model about, and the heading they go under.
interface SchemaPlan {
  heading: string;
  text: string;
  context: SchemaContext;
}

// The plain form when every table is in `public` and the plain text fits;
// else the rich form with the whole schema when it fits, or the tables chosen
// for `relevance` (pinned ones first). `frame` is the prompt around an empty
// schema text under a heading: what is left of the budget is the schema's.
function planSchema(
  catalog: SchemaCatalog,
  relevance: string,
  { contextTokens, answerTokens }: PromptBudget,
  pinned: readonly string[],
  frame: (heading: string) => string,
  reserve = 0,
): SchemaPlan {
  const all = catalog.tables.map(qualifiedName);
  const room = (heading: string) => Math.max(0, contextTokens - answerTokens - reserve - estimateTokens(frame(heading)));
  if (onlyPublic(catalog)) {
    const plain = plainSchemaText(catalog.tables);
    if (estimateTokens(plain) <= room(PLAIN_HEADING)) {
      return { heading: PLAIN_HEADING, text: plain, context: { sent: all, all, pinsLeftOut: [] } };
    }
  }
  const context = { serverVersion: catalog.serverVersion, searchPath: catalog.searchPath };
  // The longest heading (a part of the tables) bounds the room for the text.
  const widest = richHeading({ ...context, shown: all.length, total: all.length + 1 });
  const choice = chooseTables(schemaIndex(catalog), relevance, room(widest), pinned);
  return {
    heading: richHeading({ ...context, shown: choice.tables.length, total: all.length }),
    text: choice.text,
    context: { sent: choice.tables.map(qualifiedName), all, pinsLeftOut: choice.pinsLeftOut },
  };
}

// When the schema alone would fill the window, the thread and the examples
// may still take this share of the room left for the schema; what they do
// not use is the schema's. The tables chosen for the question keep the rest.
export const CONVERSATION_SHARE = 0.25;

// Tokens an item takes in the prompt, its line break included: the sum of
// the parts is never less than the whole.
const itemTokens = (item: Exchange | Example) => estimateTokens(pairLines(item)) + 1;
const headingTokens = (heading: string) => estimateTokens(`        ${heading}\n    `) + 1;

// The thread's newest exchanges and then the examples, in their order, that
// fit `room` tokens; the thread goes first, as the follow-up's own context.
function fitConversation({ thread, examples }: Conversation, room: number): Conversation {
  let left = room;
  const take = <T extends Exchange | Example>(heading: string, items: readonly T[]): T[] => {
    const kept: T[] = [];
    let opened = false;
    for (const item of items) {
      const cost = itemTokens(item) + (opened ? 0 : headingTokens(heading));
      // The thread stops at its first exchange that does not fit: a gap would
      // tell a different conversation. Examples stand each on their own.
      if (cost > left) {
        if (heading === THREAD_HEADING) break;
        continue;
      }
      kept.push(item);
      left -= cost;
      opened = true;
    }
    return kept;
  };
  const threadKept = take(THREAD_HEADING, [...thread].reverse()).reverse();
  return { thread: threadKept, examples: take(EXAMPLES_HEADING, examples) };
}

// The prompt for a question: the plain form when every table is in `public`
// and the plain text fits; else the rich form with the whole schema when it
// fits, or the tables chosen for the question (pinned ones first), with the
// newest exchange of the thread counted in the question, since a follow-up
// often names no table. The thread and the examples take what room is left.
export function planPrompt(
  catalog: SchemaCatalog,
  question: string,
  budget: PromptBudget,
  pinned: readonly string[] = [],
  conversation: Conversation = NO_CONVERSATION,
): PromptPlan {
  const latest = conversation.thread.at(-1);
  const relevance = latest ? `${question}\n${latest.question}\n${latest.sql}` : question;
  const frame = (heading: string) => buildPrompt('', question, heading);
  const room = Math.max(0, budget.contextTokens - budget.answerTokens - estimateTokens(frame(PLAIN_HEADING)));
  const wanted = [...conversation.thread, ...conversation.examples].reduce((sum, item) => sum + itemTokens(item), 0);
  const reserve = wanted === 0 ? 0 : Math.min(wanted + headingTokens(EXAMPLES_HEADING) + headingTokens(THREAD_HEADING), Math.floor(room * CONVERSATION_SHARE));
  const plan = planSchema(catalog, relevance, budget, pinned, frame, reserve);
  const withoutConversation = buildPrompt(plan.text, question, plan.heading);
  const left = Math.max(0, budget.contextTokens - budget.answerTokens - estimateTokens(withoutConversation));
  const sent = fitConversation(conversation, left);
  return {
    prompt: buildPrompt(plan.text, question, plan.heading, sent),
    context: plan.context,
    conversation: { threadSent: sent.thread.length, threadTotal: conversation.thread.length, examples: [...sent.examples] },
  };
}

// What "Fix with AI" sends: the SQL that failed, the server's error, and the
// question the user asked (may be empty).
export interface FixRequest {
  question: string;
  sql: string;
  error: string;
}

// The prompt that asks for a failed query's correction: the same schema text
// as a generation's, the question, the query and the server's words.
export function buildFixPrompt(schemaText: string, { question, sql, error }: FixRequest, heading: string = PLAIN_HEADING): string {
  const purpose =
    question.trim() === ''
      ? 'The following query was written for these tables.'
      : `The following query was written to answer: ${question}`;
  return [
    `${heading}${schemaText}`,
    '',
    purpose,
    '',
    '<query>',
    sql,
    '</query>',
    '',
    'When it ran, PostgreSQL answered with this error:',
    '',
    '<error>',
    error,
    '</error>',
    '',
    'Write the corrected query. Fix what the error points at; keep the rest of the query as it is where it is right.',
    'Respond with only the corrected SQL query. No other text, no explanation. Do not include any markdown.',
    'Remember to quote column names if necessary.',
    'Make sure that your query *only* uses fields/tables from the schema above!',
  ].join('\n');
}

// The fix prompt with the schema planned as for a generation; the tables are
// chosen for the question and the failed SQL together, which names them.
export function planFixPrompt(catalog: SchemaCatalog, request: FixRequest, budget: PromptBudget, pinned: readonly string[] = []): PromptPlan {
  const relevance = `${request.question}\n${request.sql}`;
  const plan = planSchema(catalog, relevance, budget, pinned, (heading) => buildFixPrompt('', request, heading));
  return {
    prompt: buildFixPrompt(plan.text, request, plan.heading),
    context: plan.context,
    conversation: { threadSent: 0, threadTotal: 0, examples: [] },
  };
}

export interface GeneratorState {
  query: string | null;
  isGeneratingQuery: boolean;
  // The model reasons before it answers: shown instead of text in the SQL box.
  isThinking: boolean;
  // What the last prompt told the model about the database, and which connection that was.
  schemaContext: (SchemaContext & { connectionId: string }) | null;
  // What the last generation's prompt carried of the thread and the history.
  conversationContext: (ConversationContext & { connectionId: string }) | null;
}

// Whether the database refuses each example's SQL as it stands now (a table
// or column dropped since it ran): such an example would teach the model names
// that are gone. One check per SQL text until the schema is read again; the
// checks of a batch run side by side. A check that cannot be made keeps the example.
class ExampleChecks {
  private verdicts = new Map<string, Promise<boolean>>();
  private generation = -1;

  refused(connectionId: string, sql: string): Promise<boolean> {
    if (this.generation !== schemaIntrospector.generation) {
      this.verdicts.clear();
      this.generation = schemaIntrospector.generation;
    }
    const key = `${connectionId}\u0000${sql}`;
    let verdict = this.verdicts.get(key);
    if (!verdict) {
      verdict = queryChecker.check(sql).then(
        (report) => summarizeCheck(report, { rowLimit: Number.MAX_SAFE_INTEGER }).state === 'refused',
        (error: unknown) => {
          logError('An example from the history could not be checked', errorMessage(error));
          this.verdicts.delete(key);
          return false;
        },
      );
      this.verdicts.set(key, verdict);
    }
    return verdict;
  }
}

const exampleChecks = new ExampleChecks();

// Examples for a question from the connection's history, leaving out the
// thread's own SQL, which the prompt carries already, and SQL the database
// now refuses; the next most similar take their places.
async function examplesFor(connectionId: string, question: string, thread: readonly Exchange[]): Promise<Example[]> {
  const history = queryHistory();
  await history.load();
  const ranked = chooseExamples(history.getSnapshot().entries, connectionId, question, {
    besides: thread.map((exchange) => exchange.sql),
    limit: MAX_EXAMPLES * 2,
  });
  const kept: Example[] = [];
  let next = 0;
  while (kept.length < MAX_EXAMPLES && next < ranked.length) {
    const batch = ranked.slice(next, next + MAX_EXAMPLES - kept.length);
    next += batch.length;
    const refused = await Promise.all(batch.map((example) => exampleChecks.refused(connectionId, example.sql)));
    kept.push(...batch.filter((_, index) => !refused[index]));
  }
  return kept;
}

// One per view that offers generation; the view subscribes to its state.
export class QueryGenerator {
  private state: GeneratorState = {
    query: null,
    isGeneratingQuery: false,
    isThinking: false,
    schemaContext: null,
    conversationContext: null,
  };
  private readonly listeners = new Set<() => void>();
  // The generation under way: `superseded` ends it for a newer one, `stop` for the user.
  private current: { superseded: AbortController; stop: AbortController } | null = null;

  get query(): string | null {
    return this.state.query;
  }

  get isGeneratingQuery(): boolean {
    return this.state.isGeneratingQuery;
  }

  // A new object on every change, for useSyncExternalStore.
  getSnapshot = (): GeneratorState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  // Ends the generation under way at once; the SQL streamed so far stays.
  stop(): void {
    this.current?.stop.abort();
  }

  // A new generation supersedes the one before it: that one's worker is ended
  // and it writes nothing more. Completes with true when the whole SQL is in
  // `query`, with false when it was stopped (what came so far stays) or a
  // later generation took over. `thread` is the conversation the question
  // follows, oldest first; examples come from the history unless the
  // settings turn them off.
  async generate(
    question: string,
    activeDatabaseId: string | null = getActiveDatabaseId(),
    thread: readonly Exchange[] = [],
  ): Promise<boolean> {
    if (activeDatabaseId === null) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    reportEvent('query-generated');
    return this.run(activeDatabaseId, async () => {
      const examples = configManager.get('examplesFromHistory') ? await examplesFor(activeDatabaseId, question, thread) : [];
      return (catalog, budget, pinned) => planPrompt(catalog, question, budget, pinned, { thread, examples });
    });
  }

  // Asks for the correction of SQL that failed; the answer streams into
  // `query` as a generation's does, and a fix and a generation supersede each
  // other alike.
  async fix(request: FixRequest, activeDatabaseId: string | null = getActiveDatabaseId()): Promise<boolean> {
    if (activeDatabaseId === null) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    return this.run(activeDatabaseId, async () => (catalog, budget, pinned) => planFixPrompt(catalog, request, budget, pinned), false);
  }

  // `prepare` gathers what the prompt needs besides the schema and the model;
  // `isGeneration` says whether the prompt's conversation is the one to show.
  private async run(
    activeDatabaseId: string,
    prepare: () => Promise<(catalog: SchemaCatalog, budget: PromptBudget, pinned: readonly string[]) => PromptPlan>,
    isGeneration = true,
  ): Promise<boolean> {
    this.current?.superseded.abort();
    const own = { superseded: new AbortController(), stop: new AbortController() };
    this.current = own;
    const update = (change: Partial<GeneratorState>) => {
      if (this.current === own) this.update(change);
    };
    update({ query: '', isGeneratingQuery: true, isThinking: false });
    const ended = () => own.superseded.signal.aborted || own.stop.signal.aborted;
    try {
      const catalog = await schemaIntrospector.getIntrospectedSchema();
      if (ended()) return false;
      const plan = await prepare();
      if (ended()) return false;
      const { family, connection, model } = await resolveModel();
      if (ended()) return false;
      const contextTokens = contextWindow(family, model);
      // The answer is asked to fit the room the prompt leaves it.
      const answerTokens = answerRoom(contextTokens, family.outputLimit(model));
      const { prompt, context, conversation } = plan(catalog, { contextTokens, answerTokens }, pinnedTables(activeDatabaseId));
      update({
        schemaContext: { ...context, connectionId: activeDatabaseId },
        ...(isGeneration ? { conversationContext: { ...conversation, connectionId: activeDatabaseId } } : {}),
      });
      // With auto-fix, the box shows the SQL of the answer so far, never a fence.
      const shown = configManager.get('autoFixQueries') ? sqlOfAnswer : (text: string) => text;
      const text = await completionClient.complete({
        messages: [{ role: 'user', content: prompt }],
        family,
        connection,
        model,
        outputLimit: answerTokens,
        onChunk: (textSoFar) => update({ query: shown(textSoFar), isThinking: false }),
        onThinking: () => {
          if (!this.state.isThinking) update({ isThinking: true });
        },
        stop: own.stop.signal,
        abort: own.superseded.signal,
      });
      if (ended()) return false;
      if (shown(text) !== this.state.query) update({ query: shown(text) });
      return true;
    } catch (error) {
      // The failure of a superseded generation (its ended worker) is nobody's concern.
      if (own.superseded.signal.aborted) return false;
      throw error;
    } finally {
      update({ isGeneratingQuery: false, isThinking: false });
      if (this.current === own) this.current = null;
    }
  }

  private update(change: Partial<GeneratorState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
