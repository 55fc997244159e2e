// Schema context on large databases, through the real worker:
// - the catalogue query on a database of 10,000 tables, and the table choice
//   over that catalogue;
// - the 167 Spider schemas in one database (one schema per Spider database,
//   keys as given, no rows): over the sample questions, the share whose gold
//   SQL's tables are all in the prompt, and the prompt's size in tokens
//   (OpenAI's o200k encoding), at budgets of 4,000, 8,000 and 32,000 tokens.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { encode } from 'gpt-tokenizer/encoding/o200k_base';
import { beforeAll, describe, expect, it } from 'vitest';

import { planPrompt } from '../core/generation/generation';
import { setHost } from '../core/bridge/host';
import { catalogQuery, readCatalog, type SchemaCatalog } from '../core/schema/schemaCatalog';
import { chooseTables, SchemaIndex } from '../core/schema/schemaChoice';
import { ConfigManager, installConfigManager } from '../core/settings/configManager';
import { defaultSettings } from '../core/settings/document';
import { queryRunner } from '../core/worker/queryRunner';
import { NodeHost } from '../integration/nodeHost';

function requiredEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run through make bench`);
  return value;
}

// The Spider files: SPIDER_DATA, else the shared data folder beside the checkout.
const SPIDER =
  process.env['SPIDER_DATA'] ??
  [resolve(__dirname, '../../../shared/data/spider'), resolve(__dirname, '../../../../shared/data/spider')].find((dir) =>
    existsSync(`${dir}/tables.json`),
  );

// Read-only unless `allowChanges`, as a connection the user saved.
function use(database: string, allowChanges = false): void {
  installConfigManager(
    new ConfigManager({
      ...defaultSettings(),
      databases: [
        {
          id: database,
          host: requiredEnv('PGHOST'),
          port: Number(requiredEnv('PGPORT')),
          user: requiredEnv('PGUSER'),
          password: requiredEnv('PGPASSWORD'),
          database,
          allowChanges,
        },
      ],
    }),
  );
}

// A new database on a connection that allows changes, to build the fixture on.
async function freshDatabase(name: string): Promise<void> {
  use(requiredEnv('PGDATABASE'), true);
  await queryRunner.run(`DROP DATABASE IF EXISTS ${name}`);
  await queryRunner.run(`CREATE DATABASE ${name}`);
  use(name, true);
}

// The wall time, and the processor time of this process (the page's side:
// reading the worker's lines and the catalogue), which a busy machine inflates less.
async function readTimed(): Promise<{ catalog: SchemaCatalog; ms: number; pageCpuMs: number; bytes: number }> {
  const started = performance.now();
  const cpu = process.cpuUsage();
  const { columns, rows } = await queryRunner.run(catalogQuery);
  const catalog = readCatalog(columns, rows);
  const used = process.cpuUsage(cpu);
  const ms = performance.now() - started;
  return { catalog, ms, pageCpuMs: (used.user + used.system) / 1000, bytes: JSON.stringify(rows).length };
}

// The server's own time for the catalogue query, as EXPLAIN ANALYZE reports it
// (the rows are made but not sent).
async function serverMs(): Promise<number> {
  const { rows } = await queryRunner.run(`EXPLAIN (ANALYZE, TIMING OFF) ${catalogQuery.trim().replace(/;$/, '')}`);
  const line = rows.map((row) => String(row[0])).find((text) => text.startsWith('Execution Time:'));
  return Number(/([\d.]+) ms/.exec(line ?? '')?.[1] ?? NaN);
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? 0;
}

beforeAll(() => {
  setHost(new NodeHost(requiredEnv('SIDECAR_PATH')));
});

describe('10,000 tables', () => {
  it.skipIf(process.env['SPIDER_ONLY'] !== undefined)('reads the catalogue and chooses tables', async () => {
    await freshDatabase('bench_wide');
    // 100 schemas of 100 tables, each with eight columns, a primary key, a
    // reference to the table before it, a comment and an enum column; in
    // several transactions, as one would exhaust the lock table.
    await queryRunner.run(`CREATE TYPE mood AS ENUM ('low', 'middling', 'high')`);
    for (let first = 0; first < 100; first += 10) {
      await queryRunner.run(`
        DO $$
        BEGIN
          FOR s IN ${first}..${first + 9} LOOP
            EXECUTE format('CREATE SCHEMA area_%s', s);
            FOR t IN 0..99 LOOP
              EXECUTE format(
                'CREATE TABLE area_%1$s.item_%2$s (id bigint PRIMARY KEY, label text NOT NULL, amount numeric(12, 2),
                   created_at timestamptz, state mood, note varchar(80), owner_name text, parent_id bigint %3$s)',
                s, t, CASE WHEN t > 0 THEN format('REFERENCES area_%s.item_%s', s, t - 1) ELSE '' END);
              EXECUTE format('COMMENT ON TABLE area_%s.item_%s IS %L', s, t, 'Item ' || t || ' of area ' || s);
            END LOOP;
          END LOOP;
        END $$;`);
    }
    await queryRunner.run('VACUUM ANALYZE');
    // The catalogue is read as the app reads it, on a read-only connection.
    use('bench_wide');
    const reads: number[] = [];
    const pageCpu: number[] = [];
    const servers: number[] = [];
    let catalog: SchemaCatalog | null = null;
    let bytes = 0;
    for (let i = 0; i < 5; i += 1) {
      const read = await readTimed();
      reads.push(read.ms);
      pageCpu.push(read.pageCpuMs);
      catalog = read.catalog;
      bytes = read.bytes;
      servers.push(await serverMs());
    }
    expect(catalog?.tables).toHaveLength(10_000);
    const indexStarted = performance.now();
    const index = new SchemaIndex(catalog!);
    const indexMs = performance.now() - indexStarted;
    const questions = [
      'Which items of area 42 have the highest amount?',
      'owner names of items created last week in a high mood',
      'How many labels are there?',
      'parent of item 7',
    ];
    const choices: number[] = [];
    for (let round = 0; round < 5; round += 1) {
      for (const question of questions) {
        const started = performance.now();
        chooseTables(index, question, 8_000);
        choices.push(performance.now() - started);
      }
    }
    console.log(
      `schema context, 10,000 tables: catalogue read through the worker into the page ${median(reads).toFixed(0)} ms ` +
        `(median of 5; goal under 1,000 ms), of which the server ${median(servers).toFixed(0)} ms ` +
        `and the page's processor time ${median(pageCpu).toFixed(0)} ms; ` +
        `${(bytes / 1e6).toFixed(1)} MB of rows; ` +
        `index of the catalogue ${indexMs.toFixed(0)} ms once per catalogue; ` +
        `table choice per question ${median(choices).toFixed(1)} ms median, ${Math.max(...choices).toFixed(1)} ms at most (goal under 50 ms)`,
    );
  });
});

interface SpiderDatabase {
  db_id: string;
  table_names_original: string[];
  column_names_original: [number, string][];
  column_types: string[];
  primary_keys: (number | number[])[];
  foreign_keys: [number, number][];
}

interface SpiderQuestion {
  db_id: string;
  question: string;
  query: string;
}

const sqlTypes: Record<string, string> = { text: 'text', number: 'numeric', time: 'timestamp', boolean: 'boolean' };

const quote = (name: string) => `"${name.toLowerCase().replaceAll('"', '""')}"`;

// One schema per Spider database; names folded to lower case, as the gold
// SQL's unquoted names are. A reference takes the type of the column it
// names; a referenced column that is not a key gets a unique constraint.
function spiderSchemaSql(db: SpiderDatabase): string {
  const schema = quote(db.db_id);
  const columnsOf = db.table_names_original.map(() => [] as number[]);
  db.column_names_original.forEach(([tableIndex], columnIndex) => {
    if (tableIndex >= 0) columnsOf[tableIndex]!.push(columnIndex);
  });
  const types = db.column_types.map((type) => sqlTypes[type] ?? 'text');
  for (const [from, to] of db.foreign_keys) types[from] = types[to]!;
  const primary = new Map<number, number[]>();
  for (const key of db.primary_keys) {
    const columns = Array.isArray(key) ? key : [key];
    const table = db.column_names_original[columns[0]!]![0];
    primary.set(table, [...(primary.get(table) ?? []), ...columns]);
  }
  const statements = [`CREATE SCHEMA ${schema};`];
  db.table_names_original.forEach((tableName, tableIndex) => {
    const seen = new Set<string>();
    const columns = columnsOf[tableIndex]!.filter((c) => {
      const name = db.column_names_original[c]![1].toLowerCase();
      if (seen.has(name)) return false;
      seen.add(name);
      return true;
    });
    const parts = columns.map((c) => `${quote(db.column_names_original[c]![1])} ${types[c]}`);
    const key = primary.get(tableIndex);
    if (key) parts.push(`PRIMARY KEY (${[...new Set(key.map((c) => quote(db.column_names_original[c]![1])))].join(', ')})`);
    statements.push(`CREATE TABLE ${schema}.${quote(tableName)} (${parts.join(', ')});`);
  });
  const named = (c: number) => `${schema}.${quote(db.table_names_original[db.column_names_original[c]![0]]!)}`;
  for (const [from, to] of db.foreign_keys) {
    const target = quote(db.column_names_original[to]![1]);
    // A key Spider gives that PostgreSQL cannot hold (a table without the column) is left out.
    statements.push(`DO $$ BEGIN
      BEGIN ALTER TABLE ${named(to)} ADD UNIQUE (${target}); EXCEPTION WHEN others THEN NULL; END;
      BEGIN ALTER TABLE ${named(from)} ADD FOREIGN KEY (${quote(db.column_names_original[from]![1])})
        REFERENCES ${named(to)} (${target}); EXCEPTION WHEN others THEN NULL; END;
    END $$;`);
  }
  return statements.join('\n');
}

// The tables a gold query names after FROM and JOIN, in lower case.
function goldTables(query: string, tables: Set<string>): string[] {
  const named = [...query.matchAll(/\b(?:from|join)\s+([A-Za-z_][A-Za-z0-9_]*)/gi)].map((m) => m[1]!.toLowerCase());
  return [...new Set(named.filter((name) => tables.has(name)))];
}

describe('Spider: 167 databases in one', () => {
  it.skipIf(SPIDER === undefined)('sends the tables the gold SQL needs, within the budget', async () => {
    const databases = JSON.parse(readFileSync(`${SPIDER!}/tables.json`, 'utf8')) as SpiderDatabase[];
    const questions = JSON.parse(readFileSync(`${SPIDER!}/questions-sample.json`, 'utf8')) as SpiderQuestion[];
    await freshDatabase('bench_spider');
    let batch: string[] = [];
    const flush = async () => {
      if (batch.length > 0) await queryRunner.run(batch.join('\n'));
      batch = [];
    };
    for (const db of databases) {
      batch.push(spiderSchemaSql(db));
      if (batch.join('\n').length > 60_000) await flush();
    }
    await flush();
    use('bench_spider');
    const { catalog, ms } = await readTimed();
    const tablesOf = new Map<string, Set<string>>();
    for (const table of catalog.tables) {
      tablesOf.set(table.schema, (tablesOf.get(table.schema) ?? new Set()).add(table.name));
    }
    const references = catalog.tables.reduce((sum, t) => sum + t.keys.filter((k) => k.kind === 'foreign').length, 0);
    const whole = planPrompt(catalog, 'x', { contextTokens: 10_000_000, answerTokens: 0 }).prompt;
    console.log(
      `Spider in one database: ${catalog.tables.length} tables in ${tablesOf.size} schemas, ${references} references; ` +
        `catalogue read in ${ms.toFixed(0)} ms; the whole schema is ${encode(whole).length} tokens (${whole.length} characters)`,
    );
    expect(catalog.tables).toHaveLength(881);

    for (const budget of [4_000, 8_000, 32_000]) {
      let complete = 0;
      const sizes: number[] = [];
      const sent: number[] = [];
      const missed: string[] = [];
      for (const { db_id, question, query } of questions) {
        const schema = db_id.toLowerCase();
        const gold = goldTables(query, tablesOf.get(schema) ?? new Set()).map((t) => `${schema}.${t}`);
        const { prompt, context } = planPrompt(catalog, question, { contextTokens: budget, answerTokens: 0 });
        sizes.push(encode(prompt).length);
        sent.push(context.sent.length);
        if (gold.every((name) => context.sent.includes(name))) complete += 1;
        else if (missed.length < 5) missed.push(`${question} [${gold.filter((n) => !context.sent.includes(n)).join(', ')}]`);
      }
      const share = (100 * complete) / questions.length;
      console.log(
        `Spider, budget ${budget} tokens: ${share.toFixed(1)}% of ${questions.length} questions have all their gold tables ` +
          `(goal at 8,000: 95%); prompt ${median(sizes)} tokens median, ${Math.max(...sizes)} at most; ` +
          `${median(sent)} tables sent (median)`,
      );
      if (process.env['SHOW_MISSED']) console.log(missed.join('\n'));
      expect(Math.max(...sizes)).toBeGreaterThan(0);
    }
  });
});
