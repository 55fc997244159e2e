// Turns a question into SQL: the schema of the active database, a fixed
// prompt, and the model's answer streamed into `query`.
import { reportEvent } from './analytics';
import { resolveModel } from './models';
import { configManager } from './settings';
import { completionClient, getActiveDatabaseId, queryRunner } from './workerBridge';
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
export function buildSchemaText(rows: readonly ResultRow[]): string {
  const tables = new Map<string, string[]>();
  for (const row of rows) {
    const table = String(row['table_name']);
    const columns = tables.get(table) ?? [];
    columns.push(`${String(row['column_name'])} (${String(row['data_type'])})`);
    tables.set(table, columns);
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
    const { rows } = await queryRunner.run(introspectionQuery);
    const schema = buildSchemaText(rows);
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
  // The model reasons before it answers: shown instead of text in the SQL box.
  isThinking: boolean;
}

// One per view that offers generation; the view subscribes to its state.
export class QueryGenerator {
  private state: GeneratorState = { query: null, isGeneratingQuery: false, isThinking: false };
  private readonly listeners = new Set<() => void>();
  private running: AbortController | null = null;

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
    this.running?.abort();
  }

  // True when the answer arrived whole, false when it was stopped.
  async generate(question: string, activeDatabaseId: string | null = getActiveDatabaseId()): Promise<boolean> {
    if (activeDatabaseId === null) throw new Error('No active database');
    reportEvent('query-generated');
    const running = new AbortController();
    this.running = running;
    this.update({ query: '', isGeneratingQuery: true, isThinking: false });
    try {
      const schemaText = await schemaIntrospector.getIntrospectedSchema();
      if (running.signal.aborted) return false;
      const { family, connection, model } = await resolveModel();
      if (running.signal.aborted) return false;
      const text = await completionClient.complete({
        messages: [{ role: 'user', content: buildPrompt(schemaText, question) }],
        family,
        connection,
        model,
        onChunk: (textSoFar) => this.update({ query: textSoFar, isThinking: false }),
        onThinking: () => {
          if (!this.state.isThinking) this.update({ isThinking: true });
        },
        signal: running.signal,
      });
      if (running.signal.aborted) return false;
      if (configManager.get('autoFixQueries')) this.update({ query: stripCodeFences(text) });
      return true;
    } finally {
      if (this.running === running) this.running = null;
      this.update({ isGeneratingQuery: false, isThinking: false });
    }
  }

  private update(change: Partial<GeneratorState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
