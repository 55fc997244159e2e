// What the database holds, read from pg_catalog in one query: every relation
// a user can query in every schema they may use (the system schemas left out),
// with columns, keys, enum labels and comments. Partitions are folded into
// their parent: the parent is what queries name.
import type { ResultRow } from './resultDocument';

export type RelationKind = 'table' | 'view' | 'materialized view' | 'partitioned table' | 'foreign table';

export interface CatalogColumn {
  name: string;
  // The type as information_schema.columns names it ("character varying", "ARRAY", "USER-DEFINED").
  dataType: string;
  // The type as format_type writes it ("character varying(20)", "sales.order_status").
  type: string;
  notNull: boolean;
  comment: string | null;
  // The labels of an enum type (or of the element of an enum array), in their order.
  labels: string[] | null;
}

export interface CatalogKey {
  kind: 'primary' | 'unique' | 'foreign';
  columns: string[];
  // Foreign keys only: the referenced table and its columns.
  references?: { schema: string; table: string; columns: string[] };
}

export interface CatalogTable {
  schema: string;
  name: string;
  kind: RelationKind;
  comment: string | null;
  columns: CatalogColumn[];
  keys: CatalogKey[];
}

export interface SchemaCatalog {
  // As the server reports it ("16.4 (Debian 16.4-1.pgdg120+2)"); null when nothing was read.
  serverVersion: string | null;
  // The schemas the connection's search path resolves to, in order.
  searchPath: string[];
  // In order of schema, then name (byte order, as the server sorts names).
  tables: CatalogTable[];
}

// Columns and keys come from subqueries per relation, which read the
// catalogue's indexes and keep the large sorts away; comments are joined, not
// fetched by obj_description/col_description, which cost a call per column. The per-row values the
// query ends with (server version, search path) are given once, on the first row.
export const catalogQuery = `
WITH enums AS (
  SELECT enumtypid, json_agg(enumlabel ORDER BY enumsortorder) AS labels
  FROM pg_catalog.pg_enum
  GROUP BY enumtypid
),
rels AS (
  SELECT c.oid, n.nspname, c.relname, c.relkind
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
    AND NOT c.relispartition
    AND n.nspname <> 'information_schema'
    AND n.nspname NOT LIKE 'pg\\_%'
    AND pg_catalog.has_schema_privilege(n.oid, 'USAGE')
    AND (pg_catalog.pg_has_role(c.relowner, 'USAGE')
      OR pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))
  ORDER BY n.nspname, c.relname
)
SELECT
  r.nspname AS schema_name,
  r.relname AS table_name,
  r.relkind::text AS kind,
  (SELECT d.description FROM pg_catalog.pg_description d
   WHERE d.objoid = r.oid AND d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid = 0) AS comment,
  (SELECT coalesce(json_agg(json_build_array(
      a.attname,
      CASE WHEN t.typtype = 'd' THEN
        CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY'
             WHEN bt.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(t.typbasetype, NULL)
             ELSE 'USER-DEFINED' END
      ELSE
        CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY'
             WHEN t.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(a.atttypid, NULL)
             ELSE 'USER-DEFINED' END
      END,
      pg_catalog.format_type(a.atttypid, a.atttypmod),
      a.attnotnull,
      cd.description,
      e.labels
    ) ORDER BY a.attnum), '[]')::text
   FROM pg_catalog.pg_attribute a
   JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
   LEFT JOIN pg_catalog.pg_type bt ON bt.oid = t.typbasetype
   LEFT JOIN enums e ON e.enumtypid = CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN t.typelem ELSE t.oid END
   LEFT JOIN pg_catalog.pg_description cd
     ON cd.objoid = a.attrelid AND cd.classoid = 'pg_catalog.pg_class'::regclass AND cd.objsubid = a.attnum
   WHERE a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped) AS columns,
  (SELECT coalesce(json_agg(json_build_array(
      k.contype,
      (SELECT json_agg(a.attname ORDER BY u.i) FROM unnest(k.conkey) WITH ORDINALITY u(n, i)
         JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n),
      fn.nspname,
      f.relname,
      (SELECT json_agg(a.attname ORDER BY u.i) FROM unnest(k.confkey) WITH ORDINALITY u(n, i)
         JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n)
    ) ORDER BY position(k.contype IN 'puf'), k.conname), '[]')::text
   FROM pg_catalog.pg_constraint k
   LEFT JOIN pg_catalog.pg_class f ON f.oid = k.confrelid
   LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = f.relnamespace
   WHERE k.conrelid = r.oid AND k.contype IN ('p', 'u', 'f') AND k.conparentid = 0) AS keys,
  CASE WHEN row_number() OVER () = 1 THEN pg_catalog.current_setting('server_version') END AS server_version,
  CASE WHEN row_number() OVER () = 1 THEN array_to_json(pg_catalog.current_schemas(false))::text END AS search_path
FROM rels r;
`;

const kinds: Record<string, RelationKind> = {
  r: 'table',
  v: 'view',
  m: 'materialized view',
  p: 'partitioned table',
  f: 'foreign table',
};

const keyKinds: Record<string, CatalogKey['kind']> = { p: 'primary', u: 'unique', f: 'foreign' };

type ColumnCell = [string, string, string, boolean, string | null, string[] | null];
type KeyCell = [string, string[] | null, string | null, string | null, string[] | null];

// The columns the catalogue query answers with, in its order.
export const catalogColumns = [
  'schema_name',
  'table_name',
  'kind',
  'comment',
  'columns',
  'keys',
  'server_version',
  'search_path',
];

function text(value: unknown): string | null {
  return value === null || value === undefined ? null : String(value);
}

// The catalogue from the query's result, its columns found by name.
export function readCatalog(columnNames: readonly string[], rows: readonly ResultRow[]): SchemaCatalog {
  if (rows.length === 0) return { serverVersion: null, searchPath: [], tables: [] };
  const at = (name: string) => {
    const index = columnNames.indexOf(name);
    if (index < 0) throw new Error(`The schema could not be read: the answer has no ${name} column`);
    return index;
  };
  const [schema, name, kind, comment, columns, keys, version, path] = catalogColumns.map(at) as [
    number,
    number,
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  const first = rows[0];
  const catalog: SchemaCatalog = {
    serverVersion: first ? text(first[version]) : null,
    searchPath: first ? (JSON.parse(text(first[path]) ?? '[]') as string[]) : [],
    tables: [],
  };
  for (const row of rows) {
    const columnCells = JSON.parse(text(row[columns]) ?? '[]') as ColumnCell[];
    const keyCells = JSON.parse(text(row[keys]) ?? '[]') as KeyCell[];
    catalog.tables.push({
      schema: String(row[schema]),
      name: String(row[name]),
      kind: kinds[String(row[kind])] ?? 'table',
      comment: text(row[comment]),
      columns: columnCells.map(([columnName, dataType, type, notNull, columnComment, labels]) => ({
        name: columnName,
        dataType,
        type,
        notNull,
        comment: columnComment,
        labels,
      })),
      keys: keyCells.map(([contype, keyColumns, refSchema, refTable, refColumns]) => {
        const key: CatalogKey = { kind: keyKinds[contype] ?? 'unique', columns: keyColumns ?? [] };
        if (contype === 'f' && refSchema !== null && refTable !== null) {
          key.references = { schema: refSchema, table: refTable, columns: refColumns ?? [] };
        }
        return key;
      }),
    });
  }
  return catalog;
}

export function qualifiedName(table: Pick<CatalogTable, 'schema' | 'name'>): string {
  return `${table.schema}.${table.name}`;
}
