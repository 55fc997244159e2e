// Turns a question into SQL: the schema of the active database, a fixed
// prompt, and the model's answer streamed into `query`.
import { reportEvent } from './analytics';
import { resolveModel } from './models';
import { configManager } from './settings';
import { completionClient, getActiveDatabase, getActiveDatabaseId, queryRunner } from './workerBridge';
import type { ResultRow } from './resultDocument';

export const introspectionQuery = [
  '',
  '    SELECT',
  '        table_schema,',
  '        table_name,',
  '        column_name,',
  '        data_type',
  '    FROM',
  '        information_schema.columns',
  "    WHERE table_schema = 'public'",
  '    ORDER BY',
  '        table_schema,',
  '        table_name,',
  '        ordinal_position;',
  '',
].join('\n');

// One line per table, in the order the tables first occur.
export function buildSchemaText(columnNames: readonly string[], rows: readonly ResultRow[]): string {
  const [table, column, type] = ['table_name', 'column_name', 'data_type'].map((name) => columnNames.indexOf(name));
  const tables = new Map<string, string[]>();
  for (const row of rows) {
    const name = String(row[table as number]);
    const columns = tables.get(name) ?? [];
    columns.push(`${String(row[column as number])} (${String(row[type as number])})`);
    tables.set(name, columns);
  }
  return [...tables].map(([table, columns]) => `- ${table}: ${columns.join(', ')}`).join('\n');
}

// Holds the schema text of one database, the last one asked for, until the
// active database changes or `invalidate` says the schema may have changed.
export class SchemaIntrospector {
  dbId: string | null = null;
  schema: string | null = null;
  // Counts invalidations, so that a read begun before one does not fill the cache.
  private epoch = 0;
  // Where the held text was read: an edit that points the same connection at
  // another server or database makes it another database.
  private place: string | null = null;

  async getIntrospectedSchema(): Promise<string> {
    const connection = getActiveDatabase();
    if (connection === null) throw new Error('No active database');
    const { id } = connection;
    const place = JSON.stringify([connection.host, connection.port, connection.database, connection.user]);
    if (this.schema && this.dbId === id && this.place === place) return this.schema;
    const epoch = this.epoch;
    const { columns, rows } = await queryRunner.run(introspectionQuery);
    const schema = buildSchemaText(columns, rows);
    if (epoch === this.epoch) {
      this.schema = schema;
      this.dbId = id;
      this.place = place;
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

const schemaChangingCommands = new Set(['ALTER', 'CREATE', 'DO', 'DROP', 'GRANT', 'IMPORT', 'REVOKE']);

// Whether running this SQL text may change the tables or columns the schema
// text lists: any of its statements starts with a DDL keyword (GRANT and REVOKE
// change what information_schema shows), or is a SELECT ... INTO. Judged from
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

export function stripCodeFences(text: string): string {
  let result = text.trim();
  if (result.endsWith('```')) result = result.slice(0, result.lastIndexOf('```'));
  if (result.startsWith('```sql\n')) result = result.slice('```sql\n'.length);
  return result;
}

export function buildPrompt(schemaText: string, question: string): string {
  return [
    '',
    `        Given the following Postgres tables each with the "public" table schema: ${schemaText}`,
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

export interface GeneratorState {
  query: string | null;
  isGeneratingQuery: boolean;
  // The model reasons before it answers: shown instead of text in the SQL box.
  isThinking: boolean;
}

// One per view that offers generation; the view subscribes to its state.
export class QueryGenerator {
  private state: GeneratorState = { query: null, isGeneratingQuery: false, isThinking: false };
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
    if (activeDatabaseId === null) throw new Error('No active database');
    this.current?.superseded.abort();
    const own = { superseded: new AbortController(), stop: new AbortController() };
    this.current = own;
    const update = (change: Partial<GeneratorState>) => {
      if (this.current === own) this.update(change);
    };
    reportEvent('query-generated');
    update({ query: '', isGeneratingQuery: true, isThinking: false });
    const ended = () => own.superseded.signal.aborted || own.stop.signal.aborted;
    try {
      const schemaText = await schemaIntrospector.getIntrospectedSchema();
      if (ended()) return false;
      const { family, connection, model } = await resolveModel();
      if (ended()) return false;
      const text = await completionClient.complete({
        messages: [{ role: 'user', content: buildPrompt(schemaText, question) }],
        family,
        connection,
        model,
        onChunk: (textSoFar) => update({ query: textSoFar, isThinking: false }),
        onThinking: () => {
          if (!this.state.isThinking) update({ isThinking: true });
        },
        stop: own.stop.signal,
        abort: own.superseded.signal,
      });
      if (ended()) return false;
      if (configManager.get('autoFixQueries')) update({ query: stripCodeFences(text) });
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
