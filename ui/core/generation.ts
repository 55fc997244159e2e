// Turns a question into SQL: the schema of the active database, a fixed
// prompt, and the model's answer streamed into `query`.
import { reportEvent } from './analytics';
import { resolveProvider } from './models';
import { configManager } from './settings';
import { completionClient, getActiveDatabaseId, queryRunner, RunAbandoned } from './workerBridge';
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

// Holds the schema text of one database, the last one asked for.
export class SchemaIntrospector {
  dbId: string | null = null;
  schema: string | null = null;

  async getIntrospectedSchema(): Promise<string> {
    const id = getActiveDatabaseId();
    if (id === null) throw new Error('No active database');
    if (this.schema && this.dbId === id) return this.schema;
    const { columns, rows } = await queryRunner.run(introspectionQuery);
    const schema = buildSchemaText(columns, rows);
    this.schema = schema;
    this.dbId = id;
    return schema;
  }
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
}

// One per view that offers generation; the view subscribes to its state.
export class QueryGenerator {
  private state: GeneratorState = { query: null, isGeneratingQuery: false };
  private readonly listeners = new Set<() => void>();
  private latest: AbortController | null = null;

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

  async generate(question: string, activeDatabaseId: string | null = getActiveDatabaseId()): Promise<true> {
    if (activeDatabaseId === null) throw new Error('No active database');
    // The newest generation wins: the one before ends with its worker, and
    // what it still had to say is dropped.
    this.latest?.abort();
    const run = new AbortController();
    this.latest = run;
    const superseded = () => run.signal.aborted;
    reportEvent('query-generated');
    this.update({ query: '', isGeneratingQuery: true });
    try {
      const schemaText = await schemaIntrospector.getIntrospectedSchema();
      if (superseded()) throw new RunAbandoned();
      const provider = resolveProvider();
      if (!provider) throw new Error('AI model provider is not configured correctly');
      const text = await completionClient.complete({
        messages: [{ role: 'user', content: buildPrompt(schemaText, question) }],
        apiKey: provider.apiKey,
        ...(provider.baseUrl !== undefined ? { baseUrl: provider.baseUrl } : {}),
        model: provider.model,
        onChunk: (textSoFar) => this.update({ query: textSoFar }),
        abort: run.signal,
      });
      if (configManager.get('autoFixQueries')) this.update({ query: stripCodeFences(text) });
      return true;
    } catch (error) {
      throw superseded() ? new RunAbandoned() : error;
    } finally {
      if (!superseded()) this.update({ isGeneratingQuery: false });
    }
  }

  private update(change: Partial<GeneratorState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
