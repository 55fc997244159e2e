import { describe, expect, it } from 'vitest';

import { chooseExamples, MAX_EXAMPLES } from './examples';
import type { HistoryEntry } from './history';

let clock = 0;
function run(question: string | null, sql: string, fields: Partial<HistoryEntry> = {}): HistoryEntry {
  clock += 1;
  return {
    at: new Date(Date.UTC(2026, 11, 16, 10, 0, clock)).toISOString(),
    connectionId: 'shop',
    connection: 'Shop',
    question,
    sql,
    rowCount: 3,
    error: null,
    elapsedMs: 5,
    ...fields,
  };
}

const revenue = run('Revenue per country last year', 'SELECT country, sum(total) FROM orders GROUP BY country');
const customers = run('How many customers signed up per month?', "SELECT date_trunc('month', signed_up), count(*) FROM customers GROUP BY 1");
const products = run('Which products are out of stock?', 'SELECT name FROM products WHERE stock = 0');

const questions = (examples: { question: string }[]) => examples.map((example) => example.question);

describe('chooseExamples', () => {
  it.each<[string, HistoryEntry[], string, string[]]>([
    ['the similar question, not the dissimilar ones', [products, customers, revenue], 'Revenue per country this year', [revenue.question!]],
    ['nothing in common: no example', [products, customers, revenue], 'Who is on call tonight?', []],
    ['a question of stop words only: no example', [revenue], 'What is it?', []],
    ['an error: never an example', [run('Revenue per country', 'SELECT x', { error: 'column "x" does not exist', rowCount: null })], 'Revenue per country', []],
    ['no rows: never an example', [run('Revenue per country', 'SELECT 1 WHERE false', { rowCount: 0 })], 'Revenue per country', []],
    ['stopped (no count): never an example', [run('Revenue per country', 'SELECT pg_sleep(9)', { rowCount: null })], 'Revenue per country', []],
    ['SQL of the user\'s own (no question): never an example', [run(null, 'SELECT country FROM orders')], 'country orders', []],
    ['SQL kept only in part: never an example', [run('Revenue per country', 'SELECT', { sqlCut: true, sqlLength: 20_000 })], 'Revenue per country', []],
    ['another connection\'s: never an example', [run('Revenue per country', 'SELECT 1', { connectionId: 'warehouse' })], 'Revenue per country', []],
  ])('%s', (_case, entries, question, expected) => {
    expect(questions(chooseExamples(entries, 'shop', question))).toEqual(expected);
  });

  it('a pair marked "Don\'t use as an example" is never one, whichever of its runs was marked', () => {
    const older = run(revenue.question, revenue.sql, { notExample: true });
    expect(chooseExamples([revenue, older, customers], 'shop', 'Revenue per country')).toEqual([]);
    // Another SQL for the same question is another pair.
    const rewritten = run(revenue.question, 'SELECT country, sum(total) AS revenue FROM orders GROUP BY 1');
    expect(chooseExamples([rewritten, older], 'shop', 'Revenue per country')).toEqual([{ question: revenue.question, sql: rewritten.sql }]);
  });

  it('each pair once, at most five, the most similar first and the newer between equals', () => {
    const entries = Array.from({ length: 8 }, (_, i) => run(`Revenue per country in ${2020 + i} region${i}`, `SELECT ${i}`)).reverse();
    const exact = run('Revenue per country', 'SELECT exact');
    const chosen = chooseExamples([exact, exact, ...entries], 'shop', 'Revenue per country');
    expect(chosen).toHaveLength(MAX_EXAMPLES);
    expect(chosen[0]).toEqual({ question: 'Revenue per country', sql: 'SELECT exact' });
    // The rest are equally similar: newest first, as the history keeps them.
    expect(chosen.slice(1).map((example) => example.sql)).toEqual(['SELECT 7', 'SELECT 6', 'SELECT 5', 'SELECT 4']);
    // The same entries give the same choice.
    expect(chooseExamples([exact, exact, ...entries], 'shop', 'Revenue per country')).toEqual(chosen);
  });

  it('the SQL the prompt carries already (the thread\'s) is not an example too', () => {
    expect(chooseExamples([revenue], 'shop', 'Revenue per country', { besides: [revenue.sql] })).toEqual([]);
  });

  it('words are matched as the tables\' are: plurals and endings meet', () => {
    const signups = run('customer signups by months', 'SELECT 1');
    expect(questions(chooseExamples([signups, products], 'shop', 'How many customers signed up each month'))).toEqual([signups.question]);
  });
});
