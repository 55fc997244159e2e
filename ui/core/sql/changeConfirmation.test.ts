import { describe, expect, it } from 'vitest';
import type { CheckReport, StatementCheck } from './checkReport';
import { changeConfirmation, type CheckOutcome } from './changeConfirmation';

// The statement at `text` in `sql`, with the bytes the worker would give it.
function at(sql: string, text: string, fields: Partial<StatementCheck>): StatementCheck {
  const bytes = new TextEncoder();
  const start = bytes.encode(sql.slice(0, sql.indexOf(text))).length;
  return {
    start,
    end: start + bytes.encode(text).length,
    kind: 'SELECT',
    changes: false,
    checked: 'planned',
    dependsOn: null,
    rows: 1,
    cost: 1,
    modifies: [],
    seqScans: [],
    error: null,
    ...fields,
  };
}

const checked = (statements: StatementCheck[], rest: Partial<CheckReport> = {}): CheckOutcome => ({
  report: { statements, error: null, connectFailed: false, ...rest },
});

const DELETE_AND_DROP = 'DELETE FROM orders WHERE placed < now() - interval \'1 year\';\nDROP TABLE staging';
const deleteOrders = (sql: string, fields: Partial<StatementCheck> = {}) =>
  at(sql, "DELETE FROM orders WHERE placed < now() - interval '1 year'", {
    kind: 'DELETE', changes: true, rows: 0, modifies: [{ operation: 'Delete', relation: 'public.orders', rows: 1204 }], ...fields,
  });
const dropStaging = (sql: string, fields: Partial<StatementCheck> = {}) =>
  at(sql, 'DROP TABLE staging', { kind: 'DROP TABLE', changes: true, checked: 'parsed', rows: null, cost: null, ...fields });
const timeout = { message: 'ERROR: canceling statement due to statement timeout', code: '57014', detail: null, hint: null, position: null };

describe('what Execute asks before a change', () => {
  it.each<[string, string, CheckOutcome, ReturnType<typeof changeConfirmation>]>([
    ['nothing for a reading', 'SELECT * FROM orders', checked([at('SELECT * FROM orders', 'SELECT * FROM orders', { rows: 5000 })]), null],
    ['nothing for a locking reading either', 'SELECT * FROM orders FOR UPDATE',
      checked([at('SELECT * FROM orders FOR UPDATE', 'SELECT * FROM orders FOR UPDATE', { kind: 'SELECT FOR UPDATE' })]), null],
    ['nothing for text the parser refused, which never runs', 'DELET FROM orders',
      checked([], { error: { message: 'ERROR: syntax error at or near "DELET"', source: 'parser', position: { offset: 1, line: 1, column: 1 } } }), null],
    ['the planned change by table with its rows, and the schema change by its own words', DELETE_AND_DROP,
      checked([deleteOrders(DELETE_AND_DROP), dropStaging(DELETE_AND_DROP)]),
      { changes: ['DELETE on public.orders, about 1,200 rows', 'DROP TABLE staging'], notices: [] }],
    ['each table a statement changes', 'WITH gone AS (DELETE FROM a RETURNING id) INSERT INTO b SELECT id FROM gone',
      checked([at('WITH gone AS (DELETE FROM a RETURNING id) INSERT INTO b SELECT id FROM gone', 'WITH gone AS (DELETE FROM a RETURNING id) INSERT INTO b SELECT id FROM gone', {
        kind: 'INSERT', changes: true, modifies: [{ operation: 'Insert', relation: 'public.b', rows: 1 }, { operation: 'Delete', relation: 'public.a', rows: 30 }],
      })]),
      { changes: ['INSERT on public.b, about 1 row', 'DELETE on public.a, about 30 rows'], notices: [] }],
    ['a table made from a query, with its rows', 'CREATE TABLE copy AS SELECT * FROM orders',
      checked([at('CREATE TABLE copy AS SELECT * FROM orders', 'CREATE TABLE copy AS SELECT * FROM orders', { kind: 'CREATE TABLE AS', changes: true, rows: 5000 })]),
      { changes: ['CREATE TABLE copy AS SELECT * FROM orders, about 5,000 rows'], notices: [] }],
    ['a statement that depends on an earlier one, quoted on one line and cut short', 'CREATE TEMP TABLE t (id int);\nINSERT INTO t\n  SELECT g FROM generate_series(1, 10) g WHERE g % 2 = 0 AND g > 1 AND g < 9 AND g <> 4',
      checked([
        at('CREATE TEMP TABLE t (id int);', 'CREATE TEMP TABLE t (id int)', { kind: 'CREATE TABLE', changes: true, checked: 'parsed', rows: null }),
        at('CREATE TEMP TABLE t (id int);\nINSERT INTO t\n  SELECT g FROM generate_series(1, 10) g WHERE g % 2 = 0 AND g > 1 AND g < 9 AND g <> 4',
          'INSERT INTO t\n  SELECT g FROM generate_series(1, 10) g WHERE g % 2 = 0 AND g > 1 AND g < 9 AND g <> 4',
          { kind: 'INSERT', changes: true, checked: 'depends', dependsOn: 1, rows: null }),
      ]),
      { changes: ['CREATE TEMP TABLE t (id int)', 'INSERT INTO t SELECT g FROM generate_series(1, 10) g WHERE g % 2 = 0 AND g > 1 …'], notices: [] }],
    ['a statement in words of its own beside its kind', 'déjà: UPDATE orders SET note = \'é\'',
      checked([at('déjà: UPDATE orders SET note = \'é\'', 'UPDATE orders SET note = \'é\'', { kind: 'MERGE', changes: true, checked: 'unchecked', rows: null })]),
      { changes: ["MERGE: UPDATE orders SET note = 'é'"], notices: [] }],
    ['an unreachable server: the parser\'s kinds, and why there are no rows', DELETE_AND_DROP,
      checked([deleteOrders(DELETE_AND_DROP, { checked: 'unchecked', rows: null, modifies: [] }), dropStaging(DELETE_AND_DROP, { checked: 'unchecked' })], {
        connectFailed: true, error: { message: 'connection refused', source: 'connection', position: null },
      }),
      { changes: ["DELETE FROM orders WHERE placed < now() - interval '1 year'", 'DROP TABLE staging'],
        notices: ['Not checked: the database could not be reached, so no rows are estimated.'] }],
    ['a planning timeout', DELETE_AND_DROP,
      checked([deleteOrders(DELETE_AND_DROP, { checked: 'unchecked', rows: null, modifies: [], error: timeout }), dropStaging(DELETE_AND_DROP)]),
      { changes: ["DELETE FROM orders WHERE placed < now() - interval '1 year'", 'DROP TABLE staging'],
        notices: ['Statement 1 was not checked: ERROR: canceling statement due to statement timeout'] }],
    ['a server that failed the check', 'TRUNCATE orders',
      checked([at('TRUNCATE orders', 'TRUNCATE orders', { kind: 'TRUNCATE TABLE', changes: true, checked: 'unchecked', rows: null })], {
        error: { message: 'server closed the connection unexpectedly', source: 'server', position: null },
      }),
      { changes: ['TRUNCATE orders'], notices: ['Not checked: server closed the connection unexpectedly'] }],
    ['a refusal beside the change', 'UPDATE orders SET emai = 1',
      checked([at('UPDATE orders SET emai = 1', 'UPDATE orders SET emai = 1', {
        kind: 'UPDATE', changes: true, checked: 'refused', rows: null, error: { ...timeout, message: 'ERROR: column "emai" of relation "orders" does not exist', code: '42703' },
      })]),
      { changes: ['UPDATE orders SET emai = 1'], notices: ['The database refused it: ERROR: column "emai" of relation "orders" does not exist'] }],
    ['no check at all', 'SELECT 1', { failure: 'the worker ended without an answer' },
      { changes: [], notices: ['The SQL could not be checked: the worker ended without an answer. Whether it changes data or schema is not known.'] }],
  ])('%s', (_, sql, outcome, expected) => {
    expect(changeConfirmation(sql, outcome)).toEqual(expected);
  });
});
