import { describe, expect, it } from 'vitest';
import { table } from '../testing/catalogRows';
import type { SchemaCatalog } from './schemaCatalog';
import { insertedName, previewQuery, treeRows, visibleWindow, type TreeRow } from './schemaTree';

const orders = table('sales', 'orders', [['id', 'bigint'], ['customer_id', 'integer'], ['status', 'sales.order_status']], {
  keys: [
    { kind: 'primary', columns: ['id'] },
    { kind: 'foreign', columns: ['customer_id'], references: { schema: 'public', table: 'customers', columns: ['id'] } },
  ],
});
orders.columns[2]!.labels = ['new', 'paid'];
const catalog: SchemaCatalog = {
  serverVersion: '16.4',
  searchPath: ['public'],
  tables: [table('public', 'customers', [['id', 'integer'], ['Full Name', 'text']]), orders],
};

const shown = (rows: TreeRow[]) =>
  rows.map((row) => (row.kind === 'schema' ? row.schema : row.kind === 'table' ? `  ${row.name}` : `    ${row.column.name} ${row.keys.join(' ')}`.trimEnd()));

describe('treeRows', () => {
  it('lists schemas open and tables closed until opened, with the columns of an opened table and their keys', () => {
    expect(shown(treeRows(catalog, '', new Set(), new Set()))).toEqual(['public', '  customers', 'sales', '  sales.orders']);
    expect(shown(treeRows(catalog, '', new Set(['public']), new Set(['sales.orders'])))).toEqual([
      'public',
      'sales',
      '  sales.orders',
      '    id PK',
      '    customer_id FK → public.customers.id',
      '    status',
    ]);
  });

  it.each([
    { filter: 'CUST', rows: ['public', '  customers', 'sales', '  sales.orders', '    customer_id FK → public.customers.id'] },
    { filter: 'status', rows: ['sales', '  sales.orders', '    status'] },
    { filter: 'sales', rows: ['sales', '  sales.orders'] },
    { filter: 'nothing', rows: [] },
  ])('a filter of "$filter" keeps what holds it and what holds that', ({ filter, rows }) => {
    expect(shown(treeRows(catalog, filter, new Set(['public', 'sales']), new Set()))).toEqual(rows);
  });
});

describe('what a press inserts', () => {
  const rows = treeRows(catalog, '', new Set(), new Set(['public.customers']));
  it.each([
    { label: 'sales', inserted: 'sales' },
    { label: 'sales.orders', inserted: 'sales.orders' },
    { label: 'customers', inserted: 'customers' },
    { label: 'Full Name', inserted: '"Full Name"' },
  ])('$label inserts $inserted', ({ label, inserted }) => {
    const row = rows.find((candidate) => shown([candidate])[0]!.trim() === label)!;
    expect(insertedName(row)).toBe(inserted);
  });

  it('a table double-clicked asks for its first rows', () => {
    const row = rows.find((candidate) => candidate.kind === 'table' && candidate.table.schema === 'sales')!;
    expect(previewQuery(row as Extract<TreeRow, { kind: 'table' }>)).toBe('SELECT * FROM sales.orders LIMIT 100');
  });
});

describe('visibleWindow', () => {
  it.each([
    { scrollTop: 0, window: { first: 0, last: 13 } },
    { scrollTop: 240, window: { first: 2, last: 23 } },
    { scrollTop: 239_760, window: { first: 9982, last: 10_000 } },
  ])('at $scrollTop draws $window.first to $window.last of 10,000 rows', ({ scrollTop, window }) => {
    expect(visibleWindow(10_000, 24, scrollTop, 120)).toEqual(window);
  });
});
