import { describe, expect, it } from 'vitest';

import type { CatalogTable, SchemaCatalog } from './schemaCatalog';
import { table } from '../testing/catalogRows';
import { majorMinor, richHeading, shortComment, sqlIdentifier, TableNames, tableLine } from './schemaText';

const catalog = (tables: CatalogTable[], searchPath = ['public']): SchemaCatalog => ({
  serverVersion: '16.4 (Debian 16.4-1.pgdg120+2)',
  searchPath,
  tables,
});

const customers = table('public', 'customers', [
  ['id', 'integer'],
  ['email', 'text'],
]);
customers.keys = [
  { kind: 'primary', columns: ['id'] },
  { kind: 'unique', columns: ['email'] },
];
customers.columns[1]!.notNull = true;

const orders: CatalogTable = {
  ...table('sales', 'orders', [
    ['id', 'bigint'],
    ['placed_on', 'date'],
    ['customer_id', 'integer'],
    ['status', 'sales.order_status'],
    ['note', 'character varying(200)'],
    ['at', 'timestamp(3) with time zone'],
  ]),
  kind: 'partitioned table',
  comment: 'Orders as placed,\n one row each',
  keys: [
    { kind: 'primary', columns: ['id', 'placed_on'] },
    { kind: 'foreign', columns: ['customer_id'], references: { schema: 'public', table: 'customers', columns: ['id'] } },
  ],
};
orders.columns[1]!.notNull = true;
orders.columns[3]!.labels = ['new', "won't ship"];
orders.columns[3]!.comment = 'Where the order */ stands';

const lines: CatalogTable = {
  ...table('sales', 'Order Lines', [
    ['order_id', 'bigint'],
    ['placed_on', 'date'],
    ['user', 'text'],
  ]),
  kind: 'view',
  keys: [
    {
      kind: 'foreign',
      columns: ['order_id', 'placed_on'],
      references: { schema: 'sales', table: 'orders', columns: ['id', 'placed_on'] },
    },
    { kind: 'unique', columns: ['order_id', 'user'] },
  ],
};

describe('tableLine', () => {
  const names = new TableNames(catalog([customers, orders, lines]));
  it.each([
    ['keys on single columns and NOT NULL', customers, '- customers: id integer PK, email text NOT NULL UNIQUE'],
    [
      'a qualified table, a comment flattened, short types, enum labels quoted, a reference by its search-path name',
      orders,
      "- sales.orders /* Orders as placed, one row each */: id bigint, placed_on date, customer_id integer -> customers.id, " +
        "status sales.order_status ('new', 'won''t ship') /* Where the order * / stands */, note varchar(200), " +
        'at timestamptz(3), PRIMARY KEY (id, placed_on)',
    ],
    [
      'a view with quoted names and keys over several columns',
      lines,
      '- sales."Order Lines" (view): order_id bigint, placed_on date, "user" text, ' +
        'FOREIGN KEY (order_id, placed_on) -> sales.orders(id, placed_on), UNIQUE (order_id, "user")',
    ],
  ])('%s', (_case, relation, expected) => {
    expect(tableLine(relation, names)).toBe(expected);
  });
});

describe('TableNames', () => {
  const inPublic = table('public', 'orders', []);
  const inSales = table('sales', 'orders', []);
  it.each([
    ['only public on the path', ['public'], ['orders', 'sales.orders']],
    ['sales first: its table takes the bare name', ['sales', 'public'], ['public.orders', 'orders']],
    ['nothing on the path', [], ['public.orders', 'sales.orders']],
  ])('%s', (_case, searchPath, expected) => {
    const names = new TableNames(catalog([inPublic, inSales], searchPath));
    expect([names.of('public', 'orders'), names.of('sales', 'orders')]).toEqual(expected);
  });
});

describe('small forms', () => {
  it.each([
    ['short', 'short'],
    ['a  b\n\tc', 'a b c'],
    [`${'word '.repeat(30)}end`, `${'word '.repeat(19)}word…`],
    ['x'.repeat(120), `${'x'.repeat(100)}…`],
  ])('comment %j', (comment, expected) => {
    expect(shortComment(comment)).toBe(expected);
  });

  it.each([
    ['orders', 'orders'],
    ['Orders', '"Orders"'],
    ['order', '"order"'],
    ['a"b', '"a""b"'],
    ['_x1$', '_x1$'],
  ])('identifier %s', (name, expected) => {
    expect(sqlIdentifier(name)).toBe(expected);
  });

  it.each([
    ['16.4 (Debian 16.4-1.pgdg120+2)', '16.4'],
    ['17devel', '17'],
    [null, null],
    ['unknown', null],
  ])('version %j', (version, expected) => {
    expect(majorMinor(version)).toBe(expected);
  });

  it('the heading names the version, the search path and a part of the tables', () => {
    expect(richHeading({ serverVersion: '15.18 (Debian)', searchPath: ['public'], shown: 14, total: 881 })).toBe(
      'Given the following tables of a PostgreSQL 15.18 database (names without a schema are in public; ' +
        'PK: primary key, -> : the column references that one, /* */: a comment), 14 of its 881 tables, chosen for the question: ',
    );
    expect(richHeading({ serverVersion: null, searchPath: [], shown: 2, total: 2 })).toBe(
      'Given the following tables of a PostgreSQL database (PK: primary key, -> : the column references that one, /* */: a comment): ',
    );
  });
});
