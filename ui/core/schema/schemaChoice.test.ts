import { describe, expect, it } from 'vitest';

import type { CatalogKey, CatalogTable, SchemaCatalog } from './schemaCatalog';
import { chooseTables, estimateTokens, questionTerms, SchemaIndex, stem, terms, words } from './schemaChoice';
import { table } from '../testing/catalogRows';

describe('words and stems', () => {
  it.each([
    ['snake_case', 'order_line_items', ['order', 'line', 'items']],
    ['camelCase and an acronym', 'customerID HTTPServerLog', ['customer', 'id', 'http', 'server', 'log']],
    ['digits apart', 'address2 q3Sales', ['address', '2', 'q', '3', 'sales']],
    ['a sentence', "Which customers' orders shipped?", ['which', 'customers', 'orders', 'shipped']],
  ])('%s', (_case, text, expected) => {
    expect(words(text)).toEqual(expected);
  });

  it.each([
    ['categories', 'category'],
    ['addresses', 'address'],
    ['boxes', 'box'],
    ['orders', 'order'],
    ['status', 'status'],
    ['shipped', 'ship'],
    ['shipping', 'ship'],
    ['employees', 'employee'],
  ])('%s and %s share a stem', (a, b) => {
    expect(stem(a)).toBe(stem(b));
  });

  it('drops the words every question has, and numbers', () => {
    expect(terms('How many of the 12 singers are there?')).toEqual([stem('singers')]);
  });

  it('a question also offers each two neighbouring words as one', () => {
    expect(questionTerms('How many high schoolers?')).toEqual(['high', stem('schoolers'), stem('highschoolers')]);
  });
});

const fk = (column: string, schema: string, target: string): CatalogKey => ({
  kind: 'foreign',
  columns: [column],
  references: { schema, table: target, columns: ['id'] },
});

function shop(): SchemaCatalog {
  const tables: CatalogTable[] = [
    table('hr', 'employees', [
      ['id', 'integer'],
      ['full_name', 'text'],
      ['hired_on', 'date'],
      ['department_id', 'integer'],
    ]),
    table('hr', 'departments', [
      ['id', 'integer'],
      ['title', 'text'],
    ]),
    table('hr', 'salaries', [
      ['employee_id', 'integer'],
      ['amount', 'numeric'],
    ]),
    table('public', 'customers', [
      ['id', 'integer'],
      ['full_name', 'text'],
      ['country', 'text'],
    ]),
    table('public', 'products', [
      ['id', 'integer'],
      ['title', 'text'],
      ['price', 'numeric'],
    ]),
    table('sales', 'orders', [
      ['id', 'integer'],
      ['customerId', 'integer'],
      ['placed_at', 'timestamptz'],
    ]),
    table('sales', 'order_lines', [
      ['order_id', 'integer'],
      ['product_id', 'integer'],
      ['quantity', 'integer'],
    ]),
    table('sales', 'returns', [
      ['order_id', 'integer'],
      ['reason', 'text'],
    ], { comment: 'Goods sent back by the buyer' }),
    table('audit', 'events', [
      ['id', 'integer'],
      ['payload', 'jsonb'],
    ]),
  ];
  const byName = (name: string) => tables.find((t) => t.name === name)!;
  byName('employees').keys.push(fk('department_id', 'hr', 'departments'));
  byName('salaries').keys.push(fk('employee_id', 'hr', 'employees'));
  byName('orders').keys.push(fk('customerId', 'public', 'customers'));
  byName('order_lines').keys.push(fk('order_id', 'sales', 'orders'), fk('product_id', 'public', 'products'));
  byName('returns').keys.push(fk('order_id', 'sales', 'orders'));
  return { serverVersion: '16.4', searchPath: ['public'], tables };
}

describe('chooseTables', () => {
  const index = new SchemaIndex(shop());
  const names = (budget: number, question: string, pinned: string[] = []) =>
    chooseTables(index, question, budget, pinned).tables.map((t) => `${t.schema}.${t.name}`);

  it('sends everything when everything fits', () => {
    const choice = chooseTables(index, 'anything', index.totalTokens);
    expect(choice.whole).toBe(true);
    expect(choice.tables).toHaveLength(9);
    expect(choice.text.split('\n')).toHaveLength(9);
  });

  // A budget of about four tables' lines.
  const small = 4 * 30;
  it.each([
    ['a table by its plural', 'How many employees were hired last year?', ['hr.employees'], ['sales.orders']],
    [
      'a camelCase column and the foreign-key step to its table',
      'Which customer placed the most orders?',
      ['public.customers', 'sales.orders'],
      ['hr.employees'],
    ],
    [
      'a word found only in a comment',
      'What goods did buyers send back most often?',
      ['sales.returns'],
      ['audit.events'],
    ],
    [
      'the neighbours of the best match come along',
      'Average salary amount per department',
      ['hr.salaries', 'hr.employees', 'hr.departments'],
      ['sales.returns'],
    ],
    ['snake_case words in the question', 'sum of quantity in order_lines per product', ['sales.order_lines', 'public.products'], []],
  ])('%s', (_case, question, present, absent) => {
    const chosen = names(small, question);
    for (const name of present) expect(chosen).toContain(name);
    for (const name of absent) expect(chosen).not.toContain(name);
  });

  it('stays within the budget and is the same every time', () => {
    for (const budget of [10, 40, 80, 120, 200]) {
      const choice = chooseTables(index, 'orders of customers by country', budget);
      const spent = choice.tables.reduce((sum, t) => sum + index.entries.find((e) => e.table === t)!.tokens, 0);
      expect(spent).toBeLessThanOrEqual(budget);
      expect(chooseTables(index, 'orders of customers by country', budget)).toEqual(choice);
    }
  });

  it('pinned tables come first, and a pin that does not fit is named', () => {
    const oneTable = index.entries.find((e) => e.key === 'audit.events')!.tokens;
    expect(names(oneTable, 'customers', ['audit.events'])).toEqual(['audit.events']);
    const choice = chooseTables(index, 'customers', 5, ['audit.events']);
    expect(choice.pinsLeftOut).toEqual(['audit.events']);
  });

  it('a question that matches nothing still gets tables', () => {
    expect(names(small, 'hello there').length).toBeGreaterThan(0);
  });

  it('estimates tokens from the length', () => {
    expect(estimateTokens('')).toBe(0);
    expect(estimateTokens('abcdefg')).toBe(3);
  });
});
