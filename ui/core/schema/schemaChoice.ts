// Which tables the model is told about when the whole schema does not fit its
// context window: those whose names, columns and comments share words with
// the question, the tables one foreign-key step from the best of them, and
// the pinned ones, in order of relevance until the budget is spent.
// Deterministic and local: no model, no network.
import { qualifiedName, type CatalogTable, type SchemaCatalog } from './schemaCatalog';
import { TableNames, tableLine } from './schemaText';

// Tokens of a text, estimated from its length: identifiers and punctuation
// run shorter than prose, so the estimate errs on the side of more tokens.
export function estimateTokens(text: string): number {
  return Math.ceil(text.length / 3);
}

const stopWords = new Set(
  (
    'a an the of in on at to for from by with and or not no is are was were be been being do does did has have had ' +
    'what which who whom whose when where why how many much all any each every some most more less than that this ' +
    'these those there their its it they them we our us you your i me my he she his her list show give find tell ' +
    'return get display per as than also only both either please whether ever never just into out up down ' +
    'over under between among about after before during same different other if then else along together'
  ).split(' '),
);

// A word's stem: plurals and the commonest endings cut, so "categories",
// "category" and "categorised" meet.
export function stem(word: string): string {
  let w = word.toLowerCase();
  if (w.length <= 3) return w;
  if (w.endsWith('ies') && w.length > 4) w = `${w.slice(0, -3)}y`;
  else if (/(ss|sh|ch|x|z)es$/.test(w)) w = w.slice(0, -2);
  else if (w.endsWith('s') && !w.endsWith('ss') && !w.endsWith('us') && !w.endsWith('is')) w = w.slice(0, -1);
  const before = w;
  if (w.length > 5 && w.endsWith('ing')) w = w.slice(0, -3);
  else if (w.length > 4 && w.endsWith('ed')) w = w.slice(0, -2);
  // "shipped", "shipping": ship.
  if (w !== before && /([b-df-hj-km-np-tv-z])\1$/.test(w) && !/(ll|ss|zz)$/.test(w)) w = w.slice(0, -1);
  if (w.length > 4 && /(is|iz)e$/.test(w)) w = w.slice(0, -1);
  if (w.length > 3 && w.endsWith('e')) w = w.slice(0, -1);
  if (w.length > 3 && w.endsWith('y')) w = `${w.slice(0, -1)}i`;
  return w;
}

// The words of a name or a sentence: snake_case, camelCase, digits and
// punctuation split; lower case.
export function words(text: string): string[] {
  return text
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .split(/[^A-Za-z0-9]+|(?<=[A-Za-z])(?=[0-9])|(?<=[0-9])(?=[A-Za-z])/)
    .map((word) => word.toLowerCase())
    .filter((word) => word !== '');
}

export function terms(text: string): string[] {
  return words(text)
    .filter((word) => !stopWords.has(word) && !/^\d+$/.test(word))
    .map(stem);
}

// The terms of a question, with each two neighbouring words also as one
// ("high schoolers" finds a table named highschooler).
export function questionTerms(question: string): string[] {
  const kept = words(question).filter((word) => !stopWords.has(word) && !/^\d+$/.test(word));
  const joined = kept.slice(1).map((word, i) => stem(`${kept[i]!}${word}`));
  return [...kept.map(stem), ...joined];
}

// What a term found in each place of a table is worth, before its rarity.
const WEIGHT = { table: 3, schema: 1.5, column: 1, comment: 0.5 } as const;
// Tables scoring at least this share of the best score are the best matches,
// whose foreign-key neighbours come along.
const BEST_SHARE = 0.5;
const MAX_BEST = 12;
// A neighbour is worth this share of the table it is next to.
const NEIGHBOUR_SHARE = 0.6;
// Tables of a schema that holds good matches gain this share of that schema's best score.
const SCHEMA_SHARE = 0.15;

interface TableEntry {
  table: CatalogTable;
  key: string;
  line: string;
  tokens: number;
  // Foreign keys both ways, as indices into the entries.
  neighbours: number[];
}

// What the choice needs of a catalogue, computed once per catalogue.
export class SchemaIndex {
  readonly entries: TableEntry[];
  readonly totalTokens: number;
  // term -> table index -> best weight of the places it was found in that table
  private readonly postings = new Map<string, Map<number, number>>();

  constructor(readonly catalog: SchemaCatalog) {
    const names = new TableNames(catalog);
    const byKey = new Map<string, number>();
    // Column names repeat across tables ("id", "name"): each text is split once.
    const termsOf = new Map<string, string[]>();
    this.entries = catalog.tables.map((table, index) => {
      const key = qualifiedName(table);
      byKey.set(key, index);
      const line = tableLine(table, names);
      return { table, key, line, tokens: estimateTokens(line) + 1, neighbours: [] };
    });
    this.totalTokens = this.entries.reduce((sum, entry) => sum + entry.tokens, 0);
    this.entries.forEach((entry, index) => {
      for (const key of entry.table.keys) {
        if (!key.references) continue;
        const other = byKey.get(`${key.references.schema}.${key.references.table}`);
        if (other === undefined || other === index) continue;
        entry.neighbours.push(other);
        this.entries[other]!.neighbours.push(index);
      }
      const note = (text: string | null, weight: number) => {
        if (!text) return;
        let found = termsOf.get(text);
        if (!found) termsOf.set(text, (found = [...new Set(terms(text))]));
        for (const term of found) {
          let tables = this.postings.get(term);
          if (!tables) this.postings.set(term, (tables = new Map()));
          if ((tables.get(index) ?? 0) < weight) tables.set(index, weight);
        }
      };
      note(entry.table.name, WEIGHT.table);
      note(entry.table.schema, WEIGHT.schema);
      note(entry.table.comment, WEIGHT.comment);
      for (const column of entry.table.columns) {
        note(column.name, WEIGHT.column);
        note(column.comment, WEIGHT.comment);
      }
    });
  }

  // Each table's relevance to the question (0: none).
  scores(question: string): Float64Array {
    const scores = new Float64Array(this.entries.length);
    const count = this.entries.length;
    for (const term of new Set(questionTerms(question))) {
      const tables = this.postings.get(term);
      if (!tables) continue;
      // A word found in few tables says more than one found in many ("id", "name").
      const rarity = Math.log(1 + count / tables.size);
      for (const [index, weight] of tables) scores[index]! += weight * rarity;
    }
    let top = 0;
    for (const score of scores) top = Math.max(top, score);
    if (top === 0) return scores;
    const direct = Float64Array.from(scores);
    const best = [...direct.keys()]
      .filter((index) => direct[index]! >= top * BEST_SHARE)
      .sort((a, b) => direct[b]! - direct[a]! || a - b)
      .slice(0, MAX_BEST);
    for (const index of best) {
      for (const neighbour of this.entries[index]!.neighbours) {
        scores[neighbour] = Math.max(scores[neighbour]!, direct[neighbour]! + direct[index]! * NEIGHBOUR_SHARE);
      }
    }
    const schemaBest = new Map<string, number>();
    this.entries.forEach((entry, index) => {
      schemaBest.set(entry.table.schema, Math.max(schemaBest.get(entry.table.schema) ?? 0, direct[index]!));
    });
    this.entries.forEach((entry, index) => {
      scores[index]! += (schemaBest.get(entry.table.schema) ?? 0) * SCHEMA_SHARE;
    });
    return scores;
  }
}

const indices = new WeakMap<SchemaCatalog, SchemaIndex>();

export function schemaIndex(catalog: SchemaCatalog): SchemaIndex {
  let index = indices.get(catalog);
  if (!index) indices.set(catalog, (index = new SchemaIndex(catalog)));
  return index;
}

export interface SchemaChoice {
  // The chosen tables in catalogue order.
  tables: CatalogTable[];
  // Their lines, joined: the schema text.
  text: string;
  // Whether every table is in it.
  whole: boolean;
  // Pinned tables that did not fit.
  pinsLeftOut: string[];
}

// The tables to send within `budget` tokens of schema text: all of them when
// they fit; else the pinned ones first, then by relevance to the question.
export function chooseTables(
  index: SchemaIndex,
  question: string,
  budget: number,
  pinned: readonly string[] = [],
): SchemaChoice {
  const { entries } = index;
  const all = entries.map((_, i) => i);
  if (index.totalTokens <= budget) return choice(index, all, []);
  const scores = index.scores(question);
  const pins = new Set(pinned);
  const order = all
    .filter((i) => pins.has(entries[i]!.key) || scores[i]! > 0)
    .sort((a, b) => {
      const pinA = pins.has(entries[a]!.key) ? 1 : 0;
      const pinB = pins.has(entries[b]!.key) ? 1 : 0;
      return pinB - pinA || scores[b]! - scores[a]! || a - b;
    });
  // A question that matches nothing still gets a schema: the tables in order.
  if (order.length === 0) order.push(...all);
  let left = budget;
  const chosen: number[] = [];
  const pinsLeftOut: string[] = [];
  for (const i of order) {
    const entry = entries[i]!;
    if (entry.tokens <= left) {
      chosen.push(i);
      left -= entry.tokens;
    } else if (pins.has(entry.key)) {
      pinsLeftOut.push(entry.key);
    }
  }
  return choice(index, chosen.sort((a, b) => a - b), pinsLeftOut);
}

function choice(index: SchemaIndex, chosen: number[], pinsLeftOut: string[]): SchemaChoice {
  const picked = chosen.map((i) => index.entries[i]!);
  return {
    tables: picked.map((entry) => entry.table),
    text: picked.map((entry) => entry.line).join('\n'),
    whole: picked.length === index.entries.length,
    pinsLeftOut,
  };
}
