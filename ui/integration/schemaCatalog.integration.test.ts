// The catalogue query against a real cluster: several schemas, partitions,
// enums, domains, comments, views, keys over several columns, and a role that
// may read only part of it. Each case has a database of its own, so this file
// runs beside the others on the same cluster.
import { beforeAll, describe, expect, it } from 'vitest';

import { planPrompt, schemaIntrospector } from '../core/generation/generation';
import { setHost } from '../core/bridge/host';
import { catalogQuery, readCatalog, type SchemaCatalog } from '../core/schema/schemaCatalog';
import { plainSchemaText } from '../core/schema/schemaText';
import { ConfigManager, installConfigManager } from '../core/settings/configManager';
import { type DatabaseConnection, defaultSettings } from '../core/settings/document';
import { queryRunner } from '../core/worker/queryRunner';
import { NodeHost } from './nodeHost';

function requiredEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run through tests/support/with_postgres.sh and the ctest entry`);
  return value;
}

const server: DatabaseConnection = {
  id: 'catalog',
  host: requiredEnv('PGHOST'),
  port: Number(requiredEnv('PGPORT')),
  user: requiredEnv('PGUSER'),
  password: requiredEnv('PGPASSWORD'),
  database: requiredEnv('PGDATABASE'),
};

// Read-only unless `allowChanges`, as a connection the user saved.
function use(database: string, user = server.user, password = server.password, allowChanges = false): void {
  installConfigManager(
    new ConfigManager({
      ...defaultSettings(),
      databases: [{ ...server, id: database, database, user, password, allowChanges }],
    }),
  );
}

// The fixture is built on connections that allow changes; the catalogue is
// then read on a read-only one, as the app reads it.
async function freshDatabase(name: string, sql: string): Promise<void> {
  use(server.database, server.user, server.password, true);
  await queryRunner.run(`DROP DATABASE IF EXISTS ${name}`);
  await queryRunner.run(`CREATE DATABASE ${name}`);
  use(name, server.user, server.password, true);
  await queryRunner.run(sql);
  use(name);
}

async function read(): Promise<SchemaCatalog> {
  const { columns, rows } = await queryRunner.run(catalogQuery);
  return readCatalog(columns, rows);
}

beforeAll(() => {
  setHost(new NodeHost(requiredEnv('SIDECAR_PATH')));
});

describe('the catalogue of a database with several schemas', () => {
  let catalog: SchemaCatalog;

  beforeAll(async () => {
    await freshDatabase(
      'catalog_shop',
      `
      CREATE SCHEMA sales;
      CREATE SCHEMA "Audit Trail";
      CREATE SCHEMA secret;
      CREATE TYPE sales.order_status AS ENUM ('new', 'paid', 'shipped');
      CREATE DOMAIN positive AS numeric(10, 2) CHECK (VALUE > 0);
      CREATE TABLE customers (id serial PRIMARY KEY, email varchar(200) NOT NULL UNIQUE, name text);
      COMMENT ON TABLE customers IS 'People who bought something';
      CREATE TABLE sales.orders (
        id bigint, placed_on date NOT NULL, customer_id int REFERENCES customers (id),
        status sales.order_status, tags sales.order_status[], total positive,
        PRIMARY KEY (id, placed_on)
      ) PARTITION BY RANGE (placed_on);
      CREATE TABLE sales.orders_2025 PARTITION OF sales.orders FOR VALUES FROM ('2025-01-01') TO ('2026-01-01');
      CREATE TABLE sales.orders_2026 PARTITION OF sales.orders FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');
      COMMENT ON COLUMN sales.orders.status IS 'Where the order stands';
      CREATE TABLE sales.lines (
        order_id bigint, dropped int, placed_on date, n int,
        FOREIGN KEY (order_id, placed_on) REFERENCES sales.orders, UNIQUE (order_id, n)
      );
      ALTER TABLE sales.lines DROP COLUMN dropped;
      CREATE VIEW sales.big_orders AS SELECT id, total FROM sales.orders WHERE total > 100;
      CREATE MATERIALIZED VIEW sales.totals AS SELECT customer_id, count(*) AS orders FROM sales.orders GROUP BY 1;
      CREATE TABLE "Audit Trail"."Events" ("When" timestamptz, what jsonb);
      CREATE TABLE secret.keys (k text);
      DROP ROLE IF EXISTS catalog_reader;
      CREATE ROLE catalog_reader LOGIN PASSWORD 'reader';
      GRANT CONNECT ON DATABASE catalog_shop TO catalog_reader;
      GRANT USAGE ON SCHEMA sales TO catalog_reader;
      GRANT SELECT ON sales.orders TO catalog_reader;
      GRANT SELECT ON secret.keys TO catalog_reader;
    `,
    );
    catalog = await read();
  });

  it('lists every relation outside the system schemas, partitions folded into their parent', () => {
    expect(catalog.tables.map((t) => [`${t.schema}.${t.name}`, t.kind])).toEqual([
      ['Audit Trail.Events', 'table'],
      ['public.customers', 'table'],
      ['sales.big_orders', 'view'],
      ['sales.lines', 'table'],
      ['sales.orders', 'partitioned table'],
      ['sales.totals', 'materialized view'],
      ['secret.keys', 'table'],
    ]);
    expect(catalog.serverVersion).toMatch(/^\d+(\.\d+)?/);
    expect(catalog.searchPath).toEqual(['public']);
  });

  it('reads columns, types, nullability, enum labels, keys, references and comments', () => {
    const orders = catalog.tables.find((t) => t.name === 'orders')!;
    expect(orders.columns.map((c) => [c.name, c.type, c.notNull, c.labels, c.comment])).toEqual([
      ['id', 'bigint', true, null, null],
      ['placed_on', 'date', true, null, null],
      ['customer_id', 'integer', false, null, null],
      ['status', 'sales.order_status', false, ['new', 'paid', 'shipped'], 'Where the order stands'],
      ['tags', 'sales.order_status[]', false, ['new', 'paid', 'shipped'], null],
      ['total', 'positive', false, null, null],
    ]);
    expect(orders.keys).toEqual([
      { kind: 'primary', columns: ['id', 'placed_on'] },
      { kind: 'foreign', columns: ['customer_id'], references: { schema: 'public', table: 'customers', columns: ['id'] } },
    ]);
    const lines = catalog.tables.find((t) => t.name === 'lines')!;
    expect(lines.columns.map((c) => c.name)).toEqual(['order_id', 'placed_on', 'n']);
    expect(lines.keys).toEqual([
      { kind: 'unique', columns: ['order_id', 'n'] },
      {
        kind: 'foreign',
        columns: ['order_id', 'placed_on'],
        references: { schema: 'sales', table: 'orders', columns: ['id', 'placed_on'] },
      },
    ]);
    const customers = catalog.tables.find((t) => t.name === 'customers')!;
    expect(customers.comment).toBe('People who bought something');
    expect(customers.keys.map((k) => k.kind)).toEqual(['primary', 'unique']);
  });

  it('gives each column the type information_schema gives it', async () => {
    const { rows } = await queryRunner.run(
      `SELECT table_schema || '.' || table_name || '.' || column_name, data_type FROM information_schema.columns
       WHERE table_schema NOT IN ('pg_catalog', 'information_schema') AND table_name NOT LIKE 'orders\\_2%'`,
    );
    const ours = new Map(catalog.tables.flatMap((t) => t.columns.map((c) => [`${t.schema}.${t.name}.${c.name}`, c.dataType])));
    expect(rows.length).toBeGreaterThan(10);
    for (const [name, dataType] of rows) expect([name, ours.get(String(name))]).toEqual([name, dataType]);
  });

  it('the prompt names the non-public tables qualified, with their keys', () => {
    const { prompt, context } = planPrompt(catalog, 'How many paid orders?', { contextTokens: 8_192, answerTokens: 1_024 });
    expect(context.sent).toHaveLength(7);
    expect(prompt).toContain('- sales.orders: id bigint, placed_on date, customer_id integer -> customers.id, ');
    expect(prompt).toContain("status sales.order_status ('new', 'paid', 'shipped') /* Where the order stands */");
    expect(prompt).toContain('- "Audit Trail"."Events": "When" timestamptz, what jsonb');
  });

  it('a role sees only the schemas it may use and the tables it may read', async () => {
    use('catalog_shop', 'catalog_reader', 'reader');
    const seen = await read();
    expect(seen.tables.map((t) => `${t.schema}.${t.name}`)).toEqual(['sales.orders']);
    // The table it references is hidden from it, not the reference.
    expect(seen.tables[0]?.keys).toEqual(catalog.tables.find((t) => t.name === 'orders')?.keys);
  });
});

describe('a database with public tables only', () => {
  it('keeps the plain schema text of information_schema, byte for byte', async () => {
    await freshDatabase(
      'catalog_plain',
      `
      CREATE TABLE users (id integer PRIMARY KEY, email text NOT NULL, signed_up timestamptz);
      CREATE TABLE orders (id integer, user_id integer, total numeric(10, 2), note character varying(20), tags text[]);
    `,
    );
    schemaIntrospector.invalidate();
    const catalog = await schemaIntrospector.getIntrospectedSchema();
    expect(plainSchemaText(catalog.tables)).toBe(
      '- orders: id (integer), user_id (integer), total (numeric), note (character varying), tags (ARRAY)\n' +
        '- users: id (integer), email (text), signed_up (timestamp with time zone)',
    );
  });
});
