// The schema browser's rows without drawing: schemas, their tables and views,
// and the columns of the tables opened, as one flat list a virtualised view
// draws a window of. A filter keeps the schemas, tables and columns whose
// names hold it, with the tables and schemas around a matching column.
import { qualifiedName, type CatalogColumn, type CatalogTable, type SchemaCatalog } from './schemaCatalog';
import { sqlIdentifier, TableNames } from './schemaText';

export type TreeRow =
  | { kind: 'schema'; key: string; schema: string; open: boolean; tables: number }
  | { kind: 'table'; key: string; table: CatalogTable; name: string; open: boolean }
  | { kind: 'column'; key: string; table: CatalogTable; column: CatalogColumn; keys: string[] };

// What a column is in its table's keys: "PK", "FK → sales.orders.id", "unique".
export function columnKeys(table: CatalogTable, column: string): string[] {
  return table.keys
    .filter((key) => key.columns.includes(column))
    .map((key) => {
      if (key.kind === 'primary') return 'PK';
      if (key.kind === 'unique') return 'unique';
      const at = key.columns.indexOf(column);
      const target = key.references;
      return target ? `FK → ${target.schema}.${target.table}.${target.columns[at] ?? '?'}` : 'FK';
    });
}

// The rows shown. `closed` holds the keys of schemas the user closed, `opened`
// those of tables the user opened; a filter opens whatever holds a match.
export function treeRows(catalog: SchemaCatalog, filter: string, closed: ReadonlySet<string>, opened: ReadonlySet<string>): TreeRow[] {
  const names = new TableNames(catalog);
  const needle = filter.trim().toLowerCase();
  const rows: TreeRow[] = [];
  let schemaRow = null as Extract<TreeRow, { kind: 'schema' }> | null;
  for (const table of catalog.tables) {
    const schemaHit = needle !== '' && table.schema.toLowerCase().includes(needle);
    const tableHit = needle === '' || schemaHit || table.name.toLowerCase().includes(needle);
    const columns = needle === '' || tableHit ? table.columns : table.columns.filter((column) => column.name.toLowerCase().includes(needle));
    if (!tableHit && columns.length === 0) continue;
    if (schemaRow?.schema !== table.schema) {
      schemaRow = { kind: 'schema', key: table.schema, schema: table.schema, open: needle !== '' || !closed.has(table.schema), tables: 0 };
      rows.push(schemaRow);
    }
    schemaRow.tables += 1;
    if (!schemaRow.open) continue;
    const key = qualifiedName(table);
    const open = opened.has(key) || (needle !== '' && !tableHit);
    rows.push({ kind: 'table', key, table, name: names.of(table.schema, table.name), open });
    if (!open) continue;
    for (const column of columns) {
      rows.push({ kind: 'column', key: `${key}.${column.name}`, table, column, keys: columnKeys(table, column.name) });
    }
  }
  return rows;
}

// What a click on a row puts into the SQL: the name as the search path needs it.
export function insertedName(row: TreeRow): string {
  if (row.kind === 'schema') return sqlIdentifier(row.schema);
  if (row.kind === 'table') return row.name;
  return sqlIdentifier(row.column.name);
}

// What a double click on a table puts into the SQL.
export function previewQuery(row: Extract<TreeRow, { kind: 'table' }>): string {
  return `SELECT * FROM ${row.name} LIMIT 100`;
}

// The rows a window of `height` pixels shows at `scrollTop`, with a few more
// either side so that a quick scroll finds them drawn.
export function visibleWindow(count: number, rowHeight: number, scrollTop: number, height: number, spare = 8): { first: number; last: number } {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - spare);
  const last = Math.min(count, Math.ceil((scrollTop + height) / rowHeight) + spare);
  return { first, last };
}
