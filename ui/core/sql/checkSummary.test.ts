import { describe, expect, it } from 'vitest';
import { readCheckReport, type CheckReport, type StatementCheck } from './checkReport';
import { summarizeCheck } from './checkSummary';

function statement(fields: Partial<StatementCheck>): StatementCheck {
  return {
    start: 0,
    end: 8,
    kind: 'SELECT',
    changes: false,
    checked: 'planned',
    dependsOn: null,
    rows: 1,
    cost: 8.3,
    modifies: [],
    seqScans: [],
    error: null,
    ...fields,
  };
}

const report = (statements: StatementCheck[], rest: Partial<CheckReport> = {}): CheckReport => ({
  statements,
  error: null,
  connectFailed: false,
  ...rest,
});

const refusedColumn = {
  message: 'ERROR: column "email" does not exist',
  code: '42703',
  detail: null,
  hint: 'Perhaps you meant to reference the column "users.mail".',
  position: { offset: 8, line: 1, column: 8 },
};

describe('a check in words', () => {
  it.each<[string, CheckReport, string, string[]]>([
    ['an estimate', report([statement({ rows: 1_234_567, cost: 20_000 })]), 'Checked: about 1.2 million rows', [
      'About 1.2 million rows is above the row limit of 100,000: the result will be cut there.',
    ]],
    ['a long run and a large table read', report([statement({ rows: 43e9, cost: 1e9, seqScans: [{ relation: 'public.big', rows: 4e8 }] })]),
      'Checked: about 43 billion rows — a long run', [
        'About 43 billion rows is above the row limit of 100,000: the result will be cut there.',
        'It reads all of public.big (about 400 million rows).',
      ]],
    ['a small table read is no news', report([statement({ rows: 50, seqScans: [{ relation: 'public.small', rows: 50 }] })]),
      'Checked: about 50 rows', []],
    ['changes by table', report([statement({ kind: 'DELETE', changes: true, rows: 0, modifies: [{ operation: 'Delete', relation: 'public.orders', rows: 1204 }] }),
      statement({ kind: 'DROP TABLE', changes: true, checked: 'parsed', rows: null, cost: null })]),
      'Checked: DELETE on public.orders, about 1,200 rows', []],
    ['statements that depend on an earlier one', report([
      statement({ kind: 'CREATE TABLE', changes: true, checked: 'parsed', rows: null }),
      statement({ checked: 'depends', dependsOn: 1, rows: null })]),
      'Checked: checked up to statement 1; the rest depends on it', []],
    ['only the parser', report([statement({ kind: 'SET', checked: 'parsed', rows: null })]), 'Checked: read by the parser only', []],
    ['a planning timeout', report([statement({ checked: 'unchecked', rows: null, error: { ...refusedColumn, message: 'ERROR: canceling statement due to statement timeout', code: '57014', hint: null, position: null } })]),
      'Checked: statement 1 not checked: ERROR: canceling statement due to statement timeout', []],
  ])('%s', (_, checked, text, warnings) => {
    expect(summarizeCheck(checked, { rowLimit: 100_000 })).toEqual({ state: 'checked', text, warnings });
  });

  it.each<[string, CheckReport, string, string]>([
    ['the server\'s words and place', report([statement({ checked: 'refused', rows: null, error: refusedColumn })]),
      'The database refused it: ERROR: column "email" does not exist (line 1, column 8)',
      'ERROR: column "email" does not exist\nHINT: Perhaps you meant to reference the column "users.mail".'],
    ['which statement of several', report([statement({}), statement({ checked: 'refused', rows: null, error: { ...refusedColumn, hint: null, position: { offset: 18, line: 2, column: 8 } } })]),
      'The database refused it: ERROR: column "email" does not exist (statement 2, line 2, column 8)',
      'ERROR: column "email" does not exist'],
    ['the parser', report([], { error: { message: 'ERROR: syntax error at or near "selec"', source: 'parser', position: { offset: 1, line: 1, column: 1 } } }),
      'The database refused it: ERROR: syntax error at or near "selec" (line 1, column 1)', 'ERROR: syntax error at or near "selec"'],
  ])('refused: %s', (_, checked, text, error) => {
    expect(summarizeCheck(checked, { rowLimit: 100_000 })).toMatchObject({ state: 'refused', text, error });
  });

  it.each<[string, CheckReport, string]>([
    ['no connection', report([statement({ checked: 'unchecked', rows: null })], { connectFailed: true, error: { message: 'connection refused', source: 'connection', position: null } }),
      'Not checked: the database could not be reached'],
    ['the server failed the check itself', report([statement({ checked: 'unchecked', rows: null })], { error: { message: 'server closed the connection unexpectedly', source: 'server', position: null } }),
      'Not checked: server closed the connection unexpectedly'],
  ])('not checked: %s', (_, checked, text) => {
    expect(summarizeCheck(checked, { rowLimit: 100_000 })).toEqual({ state: 'notChecked', text });
  });
});

describe('the worker\'s document', () => {
  it('reads every field the worker writes', () => {
    const line =
      '{"statements":[{"start":0,"end":33,"kind":"DELETE","changes":true,"checked":"planned","dependsOn":null,"rows":0,"cost":89.5,' +
      '"modifies":[{"operation":"Delete","relation":"public.orders","rows":4900}],"seqScans":[{"relation":"public.orders","rows":5000}],' +
      '"plan":{"Node Type":"ModifyTable"},"error":null},{"start":35,"end":58,"kind":"SELECT","changes":false,"checked":"refused",' +
      '"dependsOn":null,"rows":null,"cost":null,"modifies":[],"seqScans":[],"plan":null,"error":{"message":"ERROR: column \\"emai\\" does not exist",' +
      '"code":"42703","detail":null,"hint":null,"position":{"offset":43,"line":1,"column":43}}}],"error":null,"connectFailed":false}';
    expect(readCheckReport(line)).toEqual(
      report([
        statement({ end: 33, kind: 'DELETE', changes: true, rows: 0, cost: 89.5, modifies: [{ operation: 'Delete', relation: 'public.orders', rows: 4900 }], seqScans: [{ relation: 'public.orders', rows: 5000 }] }),
        statement({ start: 35, end: 58, checked: 'refused', rows: null, cost: null, error: { ...refusedColumn, message: 'ERROR: column "emai" does not exist', hint: null, position: { offset: 43, line: 1, column: 43 } } }),
      ]),
    );
  });

  it.each([
    ['{', "The check's answer is not JSON: {"],
    ['{"error":null}', "The check's answer has no statements: {\"error\":null}"],
    ['{"statements":[{"checked":"maybe"}]}', 'The check gave an unknown state: maybe'],
  ])('refuses %s', (line, message) => {
    expect(() => readCheckReport(line)).toThrow(message);
  });
});
