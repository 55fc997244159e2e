import { describe, expect, it } from 'vitest';
import { catalogRows, table } from '../testing/catalogRows';
import { catalogColumns, readCatalog } from './schemaCatalog';
import { completeAt, tablesNamed } from './schemaCompletion';

// As the worker's catalogue document reads: "sales" on the search path after
// "public", "audit" off it, and "orders" in both schemas on the path.
const catalog = readCatalog(
  catalogColumns,
  catalogRows(
    [
      table('audit', 'events', [['at', 'timestamp with time zone'], ['what', 'text']]),
      table('public', 'customers', [['id', 'integer'], ['name', 'text'], ['Signed Up', 'date']]),
      table('public', 'orders', [['id', 'integer'], ['customer_id', 'integer'], ['total', 'numeric']]),
      table('sales', 'orders', [['id', 'bigint'], ['region', 'text']]),
      table('sales', 'regions', [['code', 'text']], { kind: 'view' }),
    ],
    '16.4',
    ['public', 'sales'],
  ) as never,
);

// The options at the end of `statement`, or at the `|` in it.
function offered(statement: string) {
  const at = statement.indexOf('|');
  const text = at < 0 ? statement : statement.replace('|', '');
  const answer = completeAt(catalog, text, at < 0 ? text.length : at);
  return answer && { from: answer.from, labels: answer.options.map((option) => option.label), options: answer.options };
}

describe('completeAt', () => {
  it('offers tables as the search path names them: bare when it finds them, else with their schema', () => {
    const labels = offered('SELECT * FROM ')!.labels;
    expect(labels).toEqual(expect.arrayContaining(['customers', 'orders', 'regions', 'sales.orders', 'audit.events']));
    expect(labels).not.toContain('events');
    expect(labels).not.toContain('public.orders');
    expect(labels).toEqual(expect.arrayContaining(['audit', 'public', 'sales', 'count', 'date_trunc']));
  });

  it.each([
    { what: 'a table named in FROM', statement: 'SELECT | FROM customers', columns: ['id', 'name', 'Signed Up'] },
    { what: 'two tables joined', statement: 'SELECT | FROM orders o JOIN customers c ON c.id = o.customer_id', columns: ['id', 'customer_id', 'total', 'id', 'name', 'Signed Up'] },
    { what: 'a FROM list with a schema', statement: 'SELECT | FROM customers, audit.events e', columns: ['id', 'name', 'Signed Up', 'at', 'what'] },
    { what: 'an UPDATE', statement: 'UPDATE sales.orders SET | = 1', columns: ['id', 'region'] },
    { what: 'no table at all', statement: 'SELECT |', columns: [] },
  ])('offers the columns of $what first', ({ statement, columns }) => {
    const options = offered(statement)!.options;
    expect(options.filter((option) => option.type === 'property').map((option) => option.label)).toEqual(columns);
  });

  it.each([
    { what: 'an alias', statement: 'SELECT c.| FROM customers c', labels: ['id', 'name', 'Signed Up'] },
    { what: 'a table name', statement: 'SELECT orders.| FROM orders', labels: ['id', 'customer_id', 'total'] },
    { what: 'a schema', statement: 'SELECT * FROM sales.', labels: ['orders', 'regions'] },
    { what: 'a schema, half typed', statement: 'SELECT * FROM audit.ev', labels: ['events'] },
  ])('after $what and a dot, offers what it holds', ({ statement, labels }) => {
    const answer = offered(statement)!;
    expect(answer.labels).toEqual(labels);
    expect(statement.replace('|', '').slice(answer.from)).toMatch(/^[a-z]*/);
  });

  it('quotes names that need it and starts the word where it began', () => {
    const answer = offered('SELECT Sig| FROM customers')!;
    expect(answer.from).toBe('SELECT '.length);
    expect(answer.options.find((option) => option.label === 'Signed Up')?.apply).toBe('"Signed Up"');
  });

  it('reads no names in strings or comments, and offers nothing after a digit', () => {
    expect(tablesNamed("SELECT 'from customers' -- join orders\nFROM audit.events", catalog).map((entry) => entry.table.name)).toEqual(['events']);
    expect(offered('SELECT 12')).toBeNull();
    expect(offered('SELECT nowhere.')).toBeNull();
  });
});
