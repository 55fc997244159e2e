// What Execute asks before it runs SQL that changes data or schema on a
// connection that allows changes: one line per change, from the check's
// statement kinds and the plan's estimates, and what the check could not say.
import type { CheckReport, StatementCheck } from './checkReport';
import { rowsInWords } from './estimateWords';

// A check made, or why there is none.
export type CheckOutcome = { report: CheckReport } | { failure: string };

export interface ChangeConfirmation {
  // "DELETE on public.orders, about 1,200 rows", "DROP TABLE staging".
  changes: string[];
  // What the check could not tell: the list may then be short or without rows.
  notices: string[];
}

// A statement quoted in a confirmation line: its own text on one line, cut short.
export const QUOTED_CHARACTERS = 80;

function quoted(text: string): string {
  const oneLine = text.replace(/\s+/g, ' ').trim();
  return oneLine.length > QUOTED_CHARACTERS ? `${oneLine.slice(0, QUOTED_CHARACTERS - 1)}…` : oneLine;
}

// The statement's bytes of the UTF-8 text, as the worker counts them.
function statementText(bytes: Uint8Array, statement: StatementCheck): string {
  return new TextDecoder().decode(bytes.subarray(statement.start, statement.end));
}

const firstWord = (text: string) => /^\S*/.exec(text)![0].toUpperCase();
const sameFirstWord = (text: string, kind: string) => firstWord(text) === firstWord(kind);

function changeLines(bytes: Uint8Array, statement: StatementCheck): string[] {
  if (statement.checked === 'planned' && statement.modifies.length > 0) {
    return statement.modifies.map(
      ({ operation, relation, rows }) => `${operation.toUpperCase()} on ${relation}, ${rowsInWords(rows)}`,
    );
  }
  // Without a plan the statement names its own target: "DROP TABLE staging".
  const text = quoted(statementText(bytes, statement));
  const named = text === '' ? statement.kind : sameFirstWord(text, statement.kind) ? text : `${statement.kind}: ${text}`;
  // CREATE TABLE AS and SELECT INTO are planned without a ModifyTable node: their rows are the table's.
  return [statement.checked === 'planned' && statement.rows !== null ? `${named}, ${rowsInWords(statement.rows)}` : named];
}

function statementNotices(report: CheckReport): string[] {
  const several = report.statements.length > 1;
  const which = (index: number) => (several ? `Statement ${index + 1}` : 'It');
  const notices: string[] = [];
  report.statements.forEach((statement, index) => {
    if (statement.checked === 'refused' && statement.error) {
      notices.push(`The database refused ${several ? `statement ${index + 1}` : 'it'}: ${statement.error.message}`);
    } else if (statement.checked === 'unchecked' && statement.changes && statement.error) {
      notices.push(`${which(index)} was not checked: ${statement.error.message}`);
    }
  });
  return notices;
}

// What to ask before running `sql`, or null when nothing needs asking: the
// text reads only, or the parser refused it (the server parses the whole text
// before running any of it, so nothing would run).
export function changeConfirmation(sql: string, outcome: CheckOutcome): ChangeConfirmation | null {
  if ('failure' in outcome) {
    return {
      changes: [],
      notices: [`The SQL could not be checked: ${outcome.failure}. Whether it changes data or schema is not known.`],
    };
  }
  const { report } = outcome;
  if (report.error?.source === 'parser') return null;
  const changing = report.statements.filter((statement) => statement.changes);
  if (changing.length === 0) return null;
  const bytes = new TextEncoder().encode(sql);
  const notices: string[] = [];
  if (report.connectFailed) {
    notices.push('Not checked: the database could not be reached, so no rows are estimated.');
  } else if (report.error) {
    notices.push(`Not checked: ${report.error.message}`);
  }
  notices.push(...statementNotices(report));
  return { changes: changing.flatMap((statement) => changeLines(bytes, statement)), notices };
}
