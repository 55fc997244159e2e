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

export function buildPrompt(schemaText: string, question: string, heading: string = PLAIN_HEADING): string {
  return [
    '',
    `        ${heading}${schemaText}`,
    '    ',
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

export interface PromptPlan {
  prompt: string;
  context: SchemaContext;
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
): SchemaPlan {
  const all = catalog.tables.map(qualifiedName);
  const room = (heading: string) => Math.max(0, contextTokens - answerTokens - estimateTokens(frame(heading)));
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

// The prompt for a question: the plain form when every table is in `public`
// and the plain text fits; else the rich form with the whole schema when it
// fits, or the tables chosen for the question (pinned ones first).
export function planPrompt(catalog: SchemaCatalog, question: string, budget: PromptBudget, pinned: readonly string[] = []): PromptPlan {
  const plan = planSchema(catalog, question, budget, pinned, (heading) => buildPrompt('', question, heading));
  return { prompt: buildPrompt(plan.text, question, plan.heading), context: plan.context };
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
  return { prompt: buildFixPrompt(plan.text, request, plan.heading), context: plan.context };
}

export interface GeneratorState {
  query: string | null;
  isGeneratingQuery: boolean;
  // The model reasons before it answers: shown instead of text in the SQL box.
  isThinking: boolean;
  // What the last prompt told the model about the database, and which connection that was.
  schemaContext: (SchemaContext & { connectionId: string }) | null;
}

// One per view that offers generation; the view subscribes to its state.
export class QueryGenerator {
  private state: GeneratorState = { query: null, isGeneratingQuery: false, isThinking: false, schemaContext: null };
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
  // later generation took over.
  async generate(question: string, activeDatabaseId: string | null = getActiveDatabaseId()): Promise<boolean> {
    if (activeDatabaseId === null) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    reportEvent('query-generated');
    return this.run(activeDatabaseId, (catalog, budget, pinned) => planPrompt(catalog, question, budget, pinned));
  }

  // Asks for the correction of SQL that failed; the answer streams into
  // `query` as a generation's does, and a fix and a generation supersede each
  // other alike.
  async fix(request: FixRequest, activeDatabaseId: string | null = getActiveDatabaseId()): Promise<boolean> {
    if (activeDatabaseId === null) throw new Error(failureText({ kind: 'noActiveDatabase' }));
    return this.run(activeDatabaseId, (catalog, budget, pinned) => planFixPrompt(catalog, request, budget, pinned));
  }

  private async run(
    activeDatabaseId: string,
    plan: (catalog: SchemaCatalog, budget: PromptBudget, pinned: readonly string[]) => PromptPlan,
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
      const { family, connection, model } = await resolveModel();
      if (ended()) return false;
      const contextTokens = contextWindow(family, model);
      // The answer is asked to fit the room the prompt leaves it.
      const answerTokens = answerRoom(contextTokens, family.outputLimit(model));
      const { prompt, context } = plan(catalog, { contextTokens, answerTokens }, pinnedTables(activeDatabaseId));
      update({ schemaContext: { ...context, connectionId: activeDatabaseId } });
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
