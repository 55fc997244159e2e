// A catalogue as the schema query answers it, for tests: one row per table,
// its columns and keys as the JSON texts the server writes.
import { catalogColumns, type CatalogTable } from '../schemaCatalog';
import { resultLines } from './resultLines';

const kindCodes: Record<CatalogTable['kind'], string> = {
  table: 'r',
  view: 'v',
  'materialized view': 'm',
  'partitioned table': 'p',
  'foreign table': 'f',
};

const keyCodes = { primary: 'p', unique: 'u', foreign: 'f' } as const;

export function catalogRows(tables: CatalogTable[], serverVersion = '16.4', searchPath = ['public']): unknown[][] {
  return tables.map((table, index) => [
    table.schema,
    table.name,
    kindCodes[table.kind],
    table.comment,
    JSON.stringify(table.columns.map((c) => [c.name, c.dataType, c.type, c.notNull, c.comment, c.labels])),
    JSON.stringify(
      table.keys.map((k) => [
        keyCodes[k.kind],
        k.columns,
        k.references?.schema ?? null,
        k.references?.table ?? null,
        k.references?.columns ?? null,
      ]),
    ),
    index === 0 ? serverVersion : null,
    index === 0 ? JSON.stringify(searchPath) : null,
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
