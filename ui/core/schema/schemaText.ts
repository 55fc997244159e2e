// The schema as the model reads it. A database whose tables all sit in
// `public` keeps the plain form of earlier versions (one line per table,
// columns with their types); any other gets one line per relation with
// qualified names, keys, references, enum labels and comments.
import { qualifiedName, type CatalogColumn, type CatalogTable, type SchemaCatalog } from './schemaCatalog';

// The plain form: "- orders: id (integer), total (numeric)".
export function plainSchemaText(tables: readonly CatalogTable[]): string {
  return tables
    .map((table) => `- ${table.name}: ${table.columns.map((column) => `${column.name} (${column.dataType})`).join(', ')}`)
    .join('\n');
}

// Whether the plain form serves: nothing lives outside `public`.
export function onlyPublic(catalog: SchemaCatalog): boolean {
  return catalog.tables.every((table) => table.schema === 'public');
}

const reserved = new Set(
  (
    'all analyse analyze and any array as asc asymmetric both case cast check collate column constraint create ' +
    'current_catalog current_date current_role current_time current_timestamp current_user default deferrable desc ' +
    'distinct do else end except false fetch for foreign from grant group having in initially intersect into lateral ' +
    'leading limit localtime localtimestamp not null offset on only or order placing primary references returning ' +
    'select session_user some symmetric table then to trailing true union unique user using variadic when where ' +
    'window with'
  ).split(' '),
);

// An identifier as SQL must write it: quoted when folding or a keyword would change it.
export function sqlIdentifier(name: string): string {
  if (/^[a-z_][a-z0-9_$]*$/.test(name) && !reserved.has(name)) return name;
  return `"${name.replaceAll('"', '""')}"`;
}

// The long names of common types have short spellings the server takes as well.
const shortTypes: [RegExp, string][] = [
  [/^character varying/, 'varchar'],
  [/^timestamp(\(\d+\))? with time zone/, 'timestamptz$1'],
  [/^timestamp(\(\d+\))? without time zone/, 'timestamp$1'],
  [/^time(\(\d+\))? without time zone/, 'time$1'],
  [/^time(\(\d+\))? with time zone/, 'timetz$1'],
];

function shortType(type: string): string {
  for (const [long, short] of shortTypes) if (long.test(type)) return type.replace(long, short);
  return type;
}

export const COMMENT_LENGTH = 100;
const MAX_LABELS = 30;

// A comment on one line, cut at a word near the length, never closing its own markers.
export function shortComment(comment: string, length = COMMENT_LENGTH): string {
  const flat = comment.replace(/\s+/g, ' ').trim().replaceAll('*/', '* /');
  if (flat.length <= length) return flat;
  const cut = flat.slice(0, length);
  const space = cut.lastIndexOf(' ');
  return `${(space > length / 2 ? cut.slice(0, space) : cut).replace(/[\s,.;:]+$/, '')}…`;
}

function literal(text: string): string {
  return `'${text.replaceAll("'", "''")}'`;
}

// How the text names each table: without its schema where the search path
// finds it by name alone (the first schema on the path holding that name).
export class TableNames {
  private readonly bare = new Set<string>();

  constructor(catalog: SchemaCatalog) {
    const rank = new Map(catalog.searchPath.map((schema, index) => [schema, index]));
    const firstHolder = new Map<string, number>();
    for (const table of catalog.tables) {
      const at = rank.get(table.schema);
      if (at === undefined) continue;
      const held = firstHolder.get(table.name);
      if (held === undefined || at < held) firstHolder.set(table.name, at);
    }
    for (const table of catalog.tables) {
      const at = rank.get(table.schema);
      if (at !== undefined && firstHolder.get(table.name) === at) this.bare.add(qualifiedName(table));
    }
  }

  of(schema: string, table: string): string {
    const name = sqlIdentifier(table);
    return this.bare.has(`${schema}.${table}`) ? name : `${sqlIdentifier(schema)}.${name}`;
  }
}

function columnList(columns: readonly string[]): string {
  return columns.map(sqlIdentifier).join(', ');
}

// "- sales.orders /* Orders as placed */: id bigint PK, customer_id integer -> customers.id, ..."
export function tableLine(table: CatalogTable, names: TableNames): string {
  const single = (kind: 'primary' | 'unique', column: string) =>
    table.keys.some((key) => key.kind === kind && key.columns.length === 1 && key.columns[0] === column);
  const inPrimary = new Set(table.keys.filter((key) => key.kind === 'primary').flatMap((key) => key.columns));
  const column = (c: CatalogColumn) => {
    let text = `${sqlIdentifier(c.name)} ${shortType(c.type)}`;
    if (single('primary', c.name)) text += ' PK';
    else if (c.notNull && !inPrimary.has(c.name)) text += ' NOT NULL';
    if (single('unique', c.name)) text += ' UNIQUE';
    for (const key of table.keys) {
      if (key.kind === 'foreign' && key.references && key.columns.length === 1 && key.columns[0] === c.name) {
        text += ` -> ${names.of(key.references.schema, key.references.table)}.${sqlIdentifier(key.references.columns[0] ?? '')}`;
      }
    }
    if (c.labels && c.labels.length > 0) {
      const labels = c.labels.slice(0, MAX_LABELS).map(literal);
      if (c.labels.length > MAX_LABELS) labels.push('…');
      text += ` (${labels.join(', ')})`;
    }
    if (c.comment) text += ` /* ${shortComment(c.comment)} */`;
    return text;
  };
  const parts = table.columns.map(column);
  for (const key of table.keys) {
    if (key.columns.length < 2) continue;
    if (key.kind === 'primary') parts.push(`PRIMARY KEY (${columnList(key.columns)})`);
    else if (key.kind === 'unique') parts.push(`UNIQUE (${columnList(key.columns)})`);
    else if (key.references) {
      parts.push(
        `FOREIGN KEY (${columnList(key.columns)}) -> ${names.of(key.references.schema, key.references.table)}(${columnList(key.references.columns)})`,
      );
    }
  }
  const kind = table.kind === 'view' || table.kind === 'materialized view' ? ` (${table.kind})` : '';
  const comment = table.comment ? ` /* ${shortComment(table.comment)} */` : '';
  return `- ${names.of(table.schema, table.name)}${kind}${comment}: ${parts.join(', ')}`;
}

// "16.4 (Debian 16.4-1.pgdg120+2)" is PostgreSQL 16.4.
export function majorMinor(serverVersion: string | null): string | null {
  const match = serverVersion === null ? null : /^\d+(\.\d+)?/.exec(serverVersion.trim());
  return match ? match[0] : null;
}

export interface SchemaPromptContext {
  serverVersion: string | null;
  searchPath: readonly string[];
  // How many of the database's tables the text holds.
  shown: number;
  total: number;
}

// The opening words of the rich form, up to the colon the schema text follows.
export function richHeading({ serverVersion, searchPath, shown, total }: SchemaPromptContext): string {
  const version = majorMinor(serverVersion);
  const database = version === null ? 'a PostgreSQL database' : `a PostgreSQL ${version} database`;
  const path = searchPath.length === 0 ? '' : `names without a schema are in ${searchPath.join(', ')}; `;
  const part = shown < total ? `, ${shown} of its ${total} tables, chosen for the question` : '';
  return (
    `Given the following tables of ${database} (${path}PK: primary key, -> : the column references that one, ` +
    `/* */: a comment)${part}: `
  );
}
