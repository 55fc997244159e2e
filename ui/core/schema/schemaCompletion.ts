// What the SQL editor offers to complete a word, from the catalogue Corvane
// reads for prompts: schemas, tables and views (named as the search path
// needs), the columns of the tables the statement names, and common functions.
// Keywords are the editor's own. Without drawing: options are plain records
// the editor shows as they are.
import { qualifiedName, type CatalogTable, type SchemaCatalog } from './schemaCatalog';
import { sqlIdentifier, TableNames } from './schemaText';

export interface CompletionOption {
  label: string;
  // What goes into the text when it differs from the label (a quoted name).
  apply?: string;
  // The editor's icon: namespace, class (table), interface (view), property (column), function.
  type: 'namespace' | 'class' | 'interface' | 'property' | 'function';
  detail?: string;
  // Higher comes first among equally good matches.
  boost?: number;
}

export interface CompletionAnswer {
  // Where the word being completed starts, in the statement's text.
  from: number;
  options: CompletionOption[];
  // Whether the options hold for any further letters of the word.
  complete: boolean;
}

// Functions a query reaches for often; the catalogue does not list functions.
export const COMMON_FUNCTIONS = (
  'abs age array_agg array_length avg bool_and bool_or ceil coalesce concat concat_ws count cume_dist ' +
  'current_date current_timestamp date_part date_trunc dense_rank exists extract first_value floor ' +
  'format generate_series greatest jsonb_agg jsonb_array_elements jsonb_build_object jsonb_each json_agg ' +
  'json_build_object lag last_value lead least left length lower lpad ltrim make_date max md5 min mod ' +
  'now nullif ntile percentile_cont percentile_disc position random rank regexp_match regexp_replace ' +
  'repeat replace right round row_number rpad rtrim split_part sqrt string_agg strpos substring sum ' +
  'to_char to_date to_number to_timestamp trim trunc unnest upper'
).split(' ');

const relationType = (table: CatalogTable): CompletionOption['type'] =>
  table.kind === 'view' || table.kind === 'materialized view' ? 'interface' : 'class';

// The catalogue's options that do not depend on the statement, built once per catalogue.
interface CatalogOptions {
  catalog: SchemaCatalog;
  names: TableNames;
  schemas: CompletionOption[];
  tables: CompletionOption[];
  tablesOfSchema: Map<string, CompletionOption[]>;
  // By the lower-case name a statement may use: "orders" (on the search path) and "sales.orders".
  byName: Map<string, CatalogTable>;
  functions: CompletionOption[];
}

let built: CatalogOptions | null = null;

function catalogOptions(catalog: SchemaCatalog): CatalogOptions {
  if (built?.catalog === catalog) return built;
  const names = new TableNames(catalog);
  const schemaNames = [...new Set(catalog.tables.map((table) => table.schema))];
  const tablesOfSchema = new Map<string, CompletionOption[]>();
  const byName = new Map<string, CatalogTable>();
  const tables: CompletionOption[] = [];
  for (const table of catalog.tables) {
    const named = names.of(table.schema, table.name);
    const type = relationType(table);
    const detail = table.kind;
    tables.push({ label: named, type, detail, boost: named.includes('.') ? -1 : 0 });
    const inSchema = tablesOfSchema.get(table.schema) ?? [];
    inSchema.push({ label: table.name, apply: sqlIdentifier(table.name), type, detail });
    tablesOfSchema.set(table.schema, inSchema);
    byName.set(qualifiedName(table).toLowerCase(), table);
    if (!named.includes('.')) byName.set(table.name.toLowerCase(), table);
  }
  built = {
    catalog,
    names,
    schemas: schemaNames.map((schema) => ({ label: schema, apply: sqlIdentifier(schema), type: 'namespace', detail: 'schema', boost: -2 })),
    tables,
    tablesOfSchema,
    byName,
    functions: COMMON_FUNCTIONS.map((name) => ({ label: name, type: 'function', boost: -3 })),
  };
  return built;
}

// The statement with its strings, quoted names' insides and comments blanked
// out, so that words in them are not read as names; lengths stay.
function blanked(statement: string): string {
  return statement.replace(/--[^\n]*|\/\*[\s\S]*?(\*\/|$)|'(?:[^']|'')*('|$)|\$([A-Za-z_]*)\$[\s\S]*?(\$\3\$|$)/g, (part) =>
    part.replace(/[^\n]/g, ' '),
  );
}

const NAME = String.raw`(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)`;
const RELATION = new RegExp(String.raw`\b(?:from|join|update|into|table)\s+(${NAME}(?:\s*\.\s*${NAME})?)(?:\s+(?:as\s+)?(${NAME}))?`, 'gi');
const LISTED = new RegExp(String.raw`,\s*(${NAME}(?:\s*\.\s*${NAME})?)(?:\s+(?:as\s+)?(${NAME}))?`, 'gi');
const NOT_ALIASES = new Set(
  'where join inner left right full cross natural on using group order limit offset having window union except intersect set values returning as lateral'.split(' '),
);

function unquoted(name: string): string {
  return name.startsWith('"') ? name.slice(1, -1).replaceAll('""', '"') : name.toLowerCase();
}

function nameKey(reference: string): string {
  return reference
    .split(/\s*\.\s*/)
    .map(unquoted)
    .join('.')
    .toLowerCase();
}

export interface NamedTable {
  table: CatalogTable;
  // The alias the statement gives it, lower case, if any.
  alias: string | null;
}

// The catalogue's tables the statement names after FROM, JOIN, UPDATE, INTO
// or TABLE (and in a FROM list), with their aliases.
export function tablesNamed(statement: string, catalog: SchemaCatalog): NamedTable[] {
  const { byName } = catalogOptions(catalog);
  const text = blanked(statement);
  const found: NamedTable[] = [];
  const add = (reference: string, alias: string | undefined) => {
    const table = byName.get(nameKey(reference));
    if (!table) return;
    const aliasName = alias && !NOT_ALIASES.has(alias.toLowerCase()) ? unquoted(alias) : null;
    if (!found.some((entry) => entry.table === table && entry.alias === aliasName)) found.push({ table, alias: aliasName });
  };
  for (const match of text.matchAll(RELATION)) add(match[1]!, match[2]);
  // "FROM a x, b y": the names after commas that follow a FROM.
  for (const fromClause of text.matchAll(/\bfrom\b([\s\S]*?)(?=\b(?:where|group|order|limit|having|window|union|except|intersect|returning)\b|\)|;|$)/gi)) {
    for (const match of fromClause[1]!.matchAll(LISTED)) add(match[1]!, match[2]);
  }
  return found;
}

function columnOptions(table: CatalogTable, boost: number): CompletionOption[] {
  return table.columns.map((column) => ({
    label: column.name,
    apply: sqlIdentifier(column.name),
    type: 'property',
    detail: `${column.type} · ${table.name}`,
    boost,
  }));
}

// The options for the word that ends at `offset` in `statement`.
export function completeAt(catalog: SchemaCatalog, statement: string, offset: number): CompletionAnswer | null {
  const before = statement.slice(0, offset);
  const options = catalogOptions(catalog);
  const qualified = new RegExp(String.raw`(${NAME})\s*\.\s*("?[A-Za-z0-9_$]*)$`).exec(before);
  if (qualified) {
    const from = offset - qualified[2]!.length;
    const qualifier = unquoted(qualified[1]!);
    const inSchema = options.tablesOfSchema.get(qualifier) ?? options.tablesOfSchema.get(qualified[1]!);
    const named = tablesNamed(statement, catalog);
    const aliased = named.find((entry) => entry.alias === qualifier.toLowerCase()) ?? named.find((entry) => entry.table.name.toLowerCase() === qualifier.toLowerCase());
    const table = aliased?.table ?? options.byName.get(qualifier.toLowerCase());
    const found = [...(table ? columnOptions(table, 1) : []), ...(inSchema ?? [])];
    return found.length > 0 ? { from, options: found, complete: true } : null;
  }
  const word = /"?[A-Za-z0-9_$]*$/.exec(before)![0];
  const from = offset - word.length;
  // After a digit or inside a word that started earlier, nothing to offer.
  if (/[0-9]/.test(word[0] ?? '')) return null;
  const columns = tablesNamed(statement, catalog).flatMap((entry) => columnOptions(entry.table, 1));
  return { from, options: [...columns, ...options.tables, ...options.schemas, ...options.functions], complete: true };
}
