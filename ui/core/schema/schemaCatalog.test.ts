import { describe, expect, it } from 'vitest';

import { catalogColumns, readCatalog, type CatalogTable } from './schemaCatalog';
import { catalogRows, table } from '../testing/catalogRows';

const status = ['new', 'paid'];

const customers = table('public', 'customers', [
  ['id', 'integer'],
  ['email', 'character varying(200)'],
]);
customers.columns[1]!.dataType = 'character varying';
customers.columns[1]!.notNull = true;
customers.keys = [
  { kind: 'primary', columns: ['id'] },
  { kind: 'unique', columns: ['email'] },
];

const orders = table(
  'sales',
  'orders',
  [
    ['id', 'bigint'],
    ['placed_on', 'date'],
    ['customer_id', 'integer'],
    ['status', 'sales.order_status'],
    ['tags', 'sales.order_status[]'],
  ],
  { kind: 'partitioned table', comment: 'Orders as placed' },
);
orders.columns[3] = { ...orders.columns[3]!, dataType: 'USER-DEFINED', labels: status, comment: 'Where it stands' };
orders.columns[4] = { ...orders.columns[4]!, dataType: 'ARRAY', labels: status };
orders.keys = [
  { kind: 'primary', columns: ['placed_on', 'id'] },
  { kind: 'foreign', columns: ['customer_id'], references: { schema: 'public', table: 'customers', columns: ['id'] } },
  // A table the reader may not see: the server names its columns.
  { kind: 'foreign', columns: ['id'], references: { schema: 'audit', table: 'ledger', columns: ['order_ref'] } },
];

describe('readCatalog', () => {
  it.each<[string, CatalogTable[]]>([
    ['no tables', []],
    ['a table without columns', [table('public', 'empty', [])]],
    ['keys over several columns, references in and out of the answer, enums, comments', [customers, orders]],
  ])('reads back what the server wrote: %s', (_, tables) => {
    const catalog = readCatalog(catalogColumns, catalogRows(tables, '16.4', ['public', 'sales']) as never);
    if (tables.length === 0) {
      expect(catalog).toEqual({ serverVersion: null, searchPath: [], tables: [] });
    } else {
      expect(catalog).toEqual({ serverVersion: '16.4', searchPath: ['public', 'sales'], tables });
    }
  });

  it('finds columns by their numbers where dropped columns left gaps', () => {
    const types = [
      ['23', 'integer', 'integer', null],
      ['1043.84', 'character varying', 'character varying(80)', null],
    ];
    const row = (name: string, numbers: string | null, keys: unknown[]) => [
      'public',
      name,
      'r',
      null,
      JSON.stringify(['a', 'b', 'c']),
      '23,1043.84,23',
      '100',
      numbers,
      numbers === null ? null : JSON.stringify({ 7: 'the last one' }),
      JSON.stringify(keys),
      name === 'lines' ? '17.2' : null,
      name === 'lines' ? '["public"]' : null,
      name === 'lines' ? JSON.stringify(types) : null,
    ];
    const catalog = readCatalog(catalogColumns, [
      row('lines', '[2,5,7]', [
        ['p', '{7,2}', null, null, null, null],
        ['f', '{5}', 'public', 'parts', '{3}', null],
      ]),
      row('parts', null, [['u', '{3,1}', null, null, null, null]]),
    ]);
    const [lines, parts] = catalog.tables;
    expect(lines?.columns.map((c) => [c.name, c.type, c.notNull, c.comment])).toEqual([
      ['a', 'integer', true, null],
      ['b', 'character varying(80)', false, null],
      ['c', 'integer', false, 'the last one'],
    ]);
    expect(lines?.keys).toEqual([
      { kind: 'primary', columns: ['c', 'a'] },
      { kind: 'foreign', columns: ['b'], references: { schema: 'public', table: 'parts', columns: ['c'] } },
    ]);
    expect(parts?.keys).toEqual([{ kind: 'unique', columns: ['c', 'a'] }]);
  });

  it.each([
    ['a missing column', catalogColumns.filter((c) => c !== 'keys'), 'the answer has no keys column'],
    ['a column type the list does not hold', catalogColumns, 'no type for id'],
  ])('refuses an answer with %s', (_, columns, message) => {
    const rows = catalogRows([table('public', 't', [['id', 'integer']])]);
    rows[0]![12] = '[]';
    expect(() => readCatalog(columns, rows as never)).toThrow(message);
  });
});
