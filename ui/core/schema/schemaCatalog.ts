// What the database holds, read from pg_catalog in one query: every relation
// a user can query in every schema they may use (the system schemas left out),
// with columns, keys, enum labels and comments. Partitions are folded into
// their parent: the parent is what queries name.
import type { ResultRow } from '../results/resultDocument';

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

// Set-based: each catalogue table is read once and grouped by relation, as
// subqueries per relation cost a plan run each (seconds on 10,000 tables).
// The answer is kept small, as it crosses the worker and the page whole: a type
// is named once, in a list on the first row, and columns refer to it by its
// key (type oid, and ".typmod" when there is one); keys name their columns by
// number. A reference's columns are named by the reader from the table it
// references, or by the server when that table is not in the answer. The
// server version and search path are given once, on the first row too.
// Names are cast to text, which keeps the sorts small, and ordered with
// COLLATE "C": byte order, as names sort. Referenced tables outside the answer
// get a join of their own rather than a subquery per key: the planner prices
// such subqueries high enough to compile the query (JIT), which costs more than
// the whole read.
export const catalogQuery = `
WITH rels AS (
  SELECT c.oid, n.nspname::text AS nspname, c.relname::text AS relname, c.relkind
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
    AND NOT c.relispartition
    AND n.nspname <> 'information_schema'
    AND n.nspname NOT LIKE 'pg\\_%'
    AND pg_catalog.has_schema_privilege(n.oid, 'USAGE')
    AND (pg_catalog.pg_has_role(c.relowner, 'USAGE')
      OR pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES'))
),
cols AS (
  SELECT a.attrelid, a.attnum, a.attname::text AS attname, a.atttypid, a.atttypmod, a.attnotnull
  FROM rels r
  JOIN pg_catalog.pg_attribute a ON a.attrelid = r.oid
  WHERE a.attnum > 0 AND NOT a.attisdropped
),
columns_of AS (
  SELECT attrelid,
    json_agg(attname ORDER BY attnum)::text AS names,
    string_agg(atttypid::text || CASE WHEN atttypmod >= 0 THEN '.' || atttypmod::text ELSE '' END, ',' ORDER BY attnum) AS types,
    string_agg(CASE WHEN attnotnull THEN '1' ELSE '0' END, '' ORDER BY attnum) AS not_null,
    CASE WHEN max(attnum) <> count(*) THEN json_agg(attnum ORDER BY attnum)::text END AS numbers
  FROM cols
  GROUP BY attrelid
),
type_list AS (
  SELECT json_agg(json_build_array(
      ty.atttypid::text || CASE WHEN ty.atttypmod >= 0 THEN '.' || ty.atttypmod::text ELSE '' END,
      CASE WHEN t.typtype = 'd' THEN
        CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY'
             WHEN bt.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(t.typbasetype, NULL)
             ELSE 'USER-DEFINED' END
      ELSE
        CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY'
             WHEN t.typnamespace = 'pg_catalog'::regnamespace THEN pg_catalog.format_type(ty.atttypid, NULL)
             ELSE 'USER-DEFINED' END
      END,
      pg_catalog.format_type(ty.atttypid, ty.atttypmod),
      (SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e
       WHERE e.enumtypid = CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN t.typelem ELSE t.oid END)
    ))::text AS types
  FROM (SELECT DISTINCT atttypid, atttypmod FROM cols) ty
  JOIN pg_catalog.pg_type t ON t.oid = ty.atttypid
  LEFT JOIN pg_catalog.pg_type bt ON bt.oid = t.typbasetype
),
column_comments AS (
  SELECT d.objoid, json_object_agg(d.objsubid, d.description)::text AS comments
  FROM pg_catalog.pg_description d
  JOIN rels r ON r.oid = d.objoid
  WHERE d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid > 0
  GROUP BY d.objoid
),
outside AS (
  SELECT k.oid, fn.nspname::text AS nspname, f.relname::text AS relname, json_agg(a.attname ORDER BY u.i)::text AS names
  FROM pg_catalog.pg_constraint k
  JOIN rels r ON r.oid = k.conrelid
  LEFT JOIN rels fr ON fr.oid = k.confrelid
  JOIN pg_catalog.pg_class f ON f.oid = k.confrelid
  JOIN pg_catalog.pg_namespace fn ON fn.oid = f.relnamespace
  CROSS JOIN LATERAL unnest(k.confkey) WITH ORDINALITY u(n, i)
  JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n
  WHERE k.contype = 'f' AND k.conparentid = 0 AND fr.oid IS NULL
  GROUP BY k.oid, fn.nspname, f.relname
),
keys_of AS (
  SELECT k.conrelid,
    json_agg(ARRAY[k.contype::text, k.conkey::text, coalesce(fr.nspname, o.nspname), coalesce(fr.relname, o.relname), k.confkey::text, o.names]
      ORDER BY position(k.contype IN 'puf'), k.conname::text)::text AS keys
  FROM pg_catalog.pg_constraint k
  JOIN rels r ON r.oid = k.conrelid
  LEFT JOIN rels fr ON fr.oid = k.confrelid
  LEFT JOIN outside o ON o.oid = k.oid
  WHERE k.contype IN ('p', 'u', 'f') AND k.conparentid = 0
  GROUP BY k.conrelid
)
SELECT
  r.nspname AS schema_name,
  r.relname AS table_name,
  r.relkind::text AS kind,
  d.description AS comment,
  c.names AS column_names,
  c.types AS column_types,
  c.not_null,
  c.numbers AS column_numbers,
  cc.comments AS column_comments,
  k.keys,
  CASE WHEN row_number() OVER (ORDER BY r.nspname COLLATE "C", r.relname COLLATE "C") = 1 THEN pg_catalog.current_setting('server_version') END AS server_version,
  CASE WHEN row_number() OVER (ORDER BY r.nspname COLLATE "C", r.relname COLLATE "C") = 1 THEN array_to_json(pg_catalog.current_schemas(false))::text END AS search_path,
  CASE WHEN row_number() OVER (ORDER BY r.nspname COLLATE "C", r.relname COLLATE "C") = 1 THEN (SELECT types FROM type_list) END AS types
FROM rels r
LEFT JOIN columns_of c ON c.attrelid = r.oid
LEFT JOIN pg_catalog.pg_description d ON d.objoid = r.oid AND d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid = 0
LEFT JOIN column_comments cc ON cc.objoid = r.oid
LEFT JOIN keys_of k ON k.conrelid = r.oid
ORDER BY r.nspname COLLATE "C", r.relname COLLATE "C";
`;

const kinds: Record<string, RelationKind> = {
  r: 'table',
  v: 'view',
  m: 'materialized view',
  p: 'partitioned table',
  f: 'foreign table',
};

const keyKinds: Record<string, CatalogKey['kind']> = { p: 'primary', u: 'unique', f: 'foreign' };

// [key, information_schema name, formatted name, enum labels]
type TypeEntry = [string, string, string, string[] | null];
// [contype, column numbers ("{1,2}"), referenced schema, referenced table, referenced column numbers,
//  referenced column names (JSON) when the referenced table is not in the answer]
type KeyCell = [string, string, string | null, string | null, string | null, string | null];

// The columns the catalogue query answers with, in its order.
export const catalogColumns = [
  'schema_name',
  'table_name',
  'kind',
  'comment',
  'column_names',
  'column_types',
  'not_null',
  'column_numbers',
  'column_comments',
  'keys',
  'server_version',
  'search_path',
  'types',
];

function text(value: unknown): string | null {
  return value === null || value === undefined ? null : String(value);
}

function parsed<T>(value: unknown, empty: T): T {
  const json = text(value);
  return json === null ? empty : (JSON.parse(json) as T);
}

// "{1,3}" as [1, 3].
function numbers(array: string | null): number[] {
  if (array === null || array.length <= 2) return [];
  return array.slice(1, -1).split(',').map(Number);
}

interface ReadTable {
  table: CatalogTable;
  // The column numbers (attnum) in order; null when they run 1..n.
  numbers: number[] | null;
  keys: KeyCell[];
}

function columnName(read: ReadTable, attnum: number): string {
  const index = read.numbers === null ? attnum - 1 : read.numbers.indexOf(attnum);
  const column = read.table.columns[index];
  if (column === undefined) throw new Error(`The schema could not be read: ${read.table.name} has no column ${attnum}`);
  return column.name;
}

// The catalogue from the query's result, its columns found by name.
export function readCatalog(columnNames: readonly string[], rows: readonly ResultRow[]): SchemaCatalog {
  if (rows.length === 0) return { serverVersion: null, searchPath: [], tables: [] };
  const at = (name: string) => {
    const index = columnNames.indexOf(name);
    if (index < 0) throw new Error(`The schema could not be read: the answer has no ${name} column`);
    return index;
  };
  const [schema, name, kind, comment, names, types, notNull, attnums, comments, keys, version, path, typeList] =
    catalogColumns.map(at) as [
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
      number,
    ];
  const first = rows[0]!;
  const typesByKey = new Map(parsed<TypeEntry[]>(first[typeList], []).map((entry) => [entry[0], entry]));
  // Many tables share one list of column types: each list is looked up once.
  const typeLists = new Map<string, (TypeEntry | undefined)[]>();
  const typesOf = (list: string) => {
    let entries = typeLists.get(list);
    if (entries === undefined) {
      entries = list === '' ? [] : list.split(',').map((key) => typesByKey.get(key));
      typeLists.set(list, entries);
    }
    return entries;
  };
  const read: ReadTable[] = rows.map((row) => {
    const columnNames = parsed<string[]>(row[names], []);
    const columnTypes = typesOf(text(row[types]) ?? '');
    const nullability = text(row[notNull]) ?? '';
    const columnComments = parsed<Record<string, string> | null>(row[comments], null);
    const numbered = parsed<number[] | null>(row[attnums], null);
    const columns = columnNames.map((columnName, index): CatalogColumn => {
      const type = columnTypes[index];
      if (type === undefined) throw new Error(`The schema could not be read: no type for ${columnName}`);
      const labels = type[3];
      return {
        name: columnName,
        dataType: type[1],
        type: type[2],
        notNull: nullability[index] === '1',
        comment: columnComments === null ? null : (columnComments[numbered?.[index] ?? index + 1] ?? null),
        labels: labels === null ? null : [...labels],
      };
    });
    const table: CatalogTable = {
      schema: String(row[schema]),
      name: String(row[name]),
      kind: kinds[String(row[kind])] ?? 'table',
      comment: text(row[comment]),
      columns,
      keys: [],
    };
    return { table, numbers: numbered, keys: parsed<KeyCell[]>(row[keys], []) };
  });
  const byName = new Map(read.map((entry) => [JSON.stringify([entry.table.schema, entry.table.name]), entry]));
  for (const entry of read) {
    entry.table.keys = entry.keys.map(([contype, columnNumbers, refSchema, refTable, refNumbers, refNames]) => {
      const key: CatalogKey = {
        kind: keyKinds[contype] ?? 'unique',
        columns: numbers(columnNumbers).map((n) => columnName(entry, n)),
      };
      if (contype === 'f' && refSchema !== null && refTable !== null) {
        const referenced = byName.get(JSON.stringify([refSchema, refTable]));
        const columns =
          refNames !== null
            ? (JSON.parse(refNames) as string[])
            : referenced !== undefined
              ? numbers(refNumbers).map((n) => columnName(referenced, n))
              : [];
        key.references = { schema: refSchema, table: refTable, columns };
      }
      return key;
    });
  }
  return {
    serverVersion: text(first[version]),
    searchPath: parsed<string[]>(first[path], []),
    tables: read.map((entry) => entry.table),
  };
}

export function qualifiedName(table: Pick<CatalogTable, 'schema' | 'name'>): string {
  return `${table.schema}.${table.name}`;
}
