import { describe, expect, it } from 'vitest';
import type { CheckVerdict } from '../sql/checkSummary';
import type { FixRequest } from './generation';
import { checkWithRepairs, type RepairStatus } from './repairRounds';

const refused = (column: string): CheckVerdict => ({
  state: 'refused',
  text: `The database refused it: ERROR: column "${column}" does not exist`,
  error: `ERROR: column "${column}" does not exist`,
  position: null,
});
const checked: CheckVerdict = { state: 'checked', text: 'Checked: about 1 row', warnings: [] };

// A database that refuses every SQL naming a column in `missing`, and a model
// that answers each request with the next of `answers` (null: stopped).
function scripted(missing: string[], answers: (string | null)[]) {
  const requests: FixRequest[] = [];
  const statuses: string[] = [];
  let box = '';
  const steps = {
    check: async (sql: string) => {
      const column = missing.find((name) => sql.includes(name));
      return column ? refused(column) : checked;
    },
    fix: async (request: FixRequest) => {
      requests.push(request);
      const answer = answers.shift();
      if (answer === undefined || answer === null) return false;
      box = answer;
      return true;
    },
    currentSql: () => box,
    onStatus: (status: RepairStatus) => statuses.push(status.state === 'checking' ? 'Checking…' : status.text),
  };
  return { steps, requests, statuses };
}

describe('repair rounds', () => {
  it.each([
    {
      what: 'SQL the database takes at once asks the model nothing',
      sql: 'SELECT mail FROM users', rounds: 2, missing: ['email'], answers: [],
      end: { sql: 'SELECT mail FROM users', rounds: 0, reason: 'checked' },
      statuses: ['Checking…', 'Checked: about 1 row'],
    },
    {
      what: 'a refusal repaired in the first round',
      sql: 'SELECT email FROM users', rounds: 2, missing: ['email'], answers: ['SELECT mail FROM users'],
      end: { sql: 'SELECT mail FROM users', rounds: 1, reason: 'checked' },
      statuses: [
        'Checking…',
        'The database refused it: ERROR: column "email" does not exist — repairing (1 of 2)…',
        'Checking…',
        'Checked: about 1 row',
      ],
    },
    {
      what: 'never repairable: stops after the set rounds with the last refusal',
      sql: 'SELECT a FROM t', rounds: 2, missing: ['a', 'b', 'c'], answers: ['SELECT b FROM t', 'SELECT c FROM t', 'SELECT d FROM t'],
      end: { sql: 'SELECT c FROM t', rounds: 2, reason: 'refused' },
      statuses: [
        'Checking…',
        'The database refused it: ERROR: column "a" does not exist — repairing (1 of 2)…',
        'Checking…',
        'The database refused it: ERROR: column "b" does not exist — repairing (2 of 2)…',
        'Checking…',
        'The database refused it: ERROR: column "c" does not exist',
      ],
    },
    {
      what: 'the same SQL again ends the rounds',
      sql: 'SELECT a FROM t', rounds: 3, missing: ['a'], answers: ['SELECT  a\nFROM t'],
      end: { sql: 'SELECT  a\nFROM t', rounds: 1, reason: 'repeated' },
      statuses: [
        'Checking…',
        'The database refused it: ERROR: column "a" does not exist — repairing (1 of 3)…',
        'The database refused it: ERROR: column "a" does not exist',
      ],
    },
    {
      what: 'rounds off: the refusal stands',
      sql: 'SELECT a FROM t', rounds: 0, missing: ['a'], answers: [],
      end: { sql: 'SELECT a FROM t', rounds: 0, reason: 'refused' },
      statuses: ['Checking…', 'The database refused it: ERROR: column "a" does not exist'],
    },
    {
      what: 'a stopped repair ends the rounds with what the box holds',
      sql: 'SELECT a FROM t', rounds: 2, missing: ['a'], answers: [null],
      end: { sql: '', rounds: 1, reason: 'stopped', verdict: null },
      statuses: ['Checking…', 'The database refused it: ERROR: column "a" does not exist — repairing (1 of 2)…'],
    },
  ])('$what', async ({ sql, rounds, missing, answers, end, statuses }) => {
    const run = scripted(missing, [...answers]);
    expect(await checkWithRepairs('Which users?', sql, rounds, run.steps)).toMatchObject(end);
    expect(run.statuses).toEqual(statuses);
  });

  it("each request carries the question, the SQL that failed and the database's words", async () => {
    const run = scripted(['a', 'b'], ['SELECT b FROM t', 'SELECT c FROM t']);
    await checkWithRepairs('How many?', 'SELECT a FROM t', 2, run.steps);
    expect(run.requests).toEqual([
      { question: 'How many?', sql: 'SELECT a FROM t', error: 'ERROR: column "a" does not exist' },
      { question: 'How many?', sql: 'SELECT b FROM t', error: 'ERROR: column "b" does not exist' },
    ]);
  });
});
