// A catalogue as the schema query answers it, for tests: one row per table,
// its columns, keys and the list of types in the forms the server writes.
import { catalogColumns, type CatalogTable } from '../schema/schemaCatalog';
import { resultLines } from './resultLines';

const kindCodes: Record<CatalogTable['kind'], string> = {
  table: 'r',
  view: 'v',
  'materialized view': 'm',
  'partitioned table': 'p',
  'foreign table': 'f',
};

const keyCodes = { primary: 'p', unique: 'u', foreign: 'f' } as const;

// Columns are numbered 1..n, so no row lists their numbers; a type's key is
// its name, which the reader treats as it treats the server's oids.
export function catalogRows(tables: CatalogTable[], serverVersion = '16.4', searchPath = ['public']): unknown[][] {
  const types = new Map<string, [string, string, string, string[] | null]>();
  for (const column of tables.flatMap((t) => t.columns)) {
    types.set(column.type, [column.type, column.dataType, column.type, column.labels]);
  }
  const byName = new Map(tables.map((t) => [JSON.stringify([t.schema, t.name]), t]));
  const position = (table: CatalogTable, column: string) => table.columns.findIndex((c) => c.name === column) + 1;
  const comments = (table: CatalogTable) => {
    const commented = table.columns.flatMap((c, i) => (c.comment === null ? [] : [[String(i + 1), c.comment]]));
    return commented.length === 0 ? null : JSON.stringify(Object.fromEntries(commented));
  };
  return tables.map((table, index) => [
    table.schema,
    table.name,
    kindCodes[table.kind],
    table.comment,
    JSON.stringify(table.columns.map((c) => c.name)),
    table.columns.map((c) => c.type).join(','),
    table.columns.map((c) => (c.notNull ? '1' : '0')).join(''),
    null,
    comments(table),
    JSON.stringify(
      table.keys.map((k) => {
        const cell = [keyCodes[k.kind], `{${k.columns.map((c) => position(table, c)).join(',')}}`];
        if (k.references === undefined) return [...cell, null, null, null, null];
        const referenced = byName.get(JSON.stringify([k.references.schema, k.references.table]));
        return referenced === undefined
          ? [...cell, k.references.schema, k.references.table, null, JSON.stringify(k.references.columns)]
          : [
              ...cell,
              k.references.schema,
              k.references.table,
              `{${k.references.columns.map((c) => position(referenced, c)).join(',')}}`,
              null,
            ];
      }),
    ),
    index === 0 ? serverVersion : null,
    index === 0 ? JSON.stringify(searchPath) : null,
    index === 0 ? JSON.stringify([...types.values()]) : null,
  ]);
}

export function catalogLines(tables: CatalogTable[], serverVersion?: string, searchPath?: string[]): string[] {
  return resultLines(catalogColumns, catalogRows(tables, serverVersion, searchPath));
}

// A table in short: columns as [name, type], the type also its information_schema name.
export function table(
  schema: string,
  name: string,
  columns: [string, string][],
  extra: Partial<CatalogTable> = {},
): CatalogTable {
  return {
    schema,
    name,
    kind: 'table',
    comment: null,
    columns: columns.map(([columnName, type]) => ({
      name: columnName,
      dataType: type,
      type,
      notNull: false,
      comment: null,
      labels: null,
    })),
    keys: [],
    ...extra,
  };
}
