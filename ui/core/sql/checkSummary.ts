// What the status line near Execute says of a check: the estimate, the
// database's refusal in its own words, or why there was no check.
import type { CheckReport, StatementCheck, TextPosition } from './checkReport';
import { countInWords, rowsInWords } from './estimateWords';

// A whole-table read of this many rows or more is worth a warning.
export const LARGE_TABLE_ROWS = 1_000_000;

export interface CheckLimits {
  // The user's row limit: a result past it is cut.
  rowLimit: number;
  largeTableRows?: number;
}

export type CheckVerdict =
  | { state: 'checked'; text: string; warnings: string[] }
  // `error` is what a repair sends the model: the server's words, with its hint.
  | { state: 'refused'; text: string; error: string; position: TextPosition | null }
  | { state: 'notChecked'; text: string };

function where(position: TextPosition | null, statement: number | null): string {
  const parts: string[] = [];
  if (statement !== null) parts.push(`statement ${statement}`);
  if (position !== null) parts.push(`line ${position.line}, column ${position.column}`);
  return parts.length > 0 ? ` (${parts.join(', ')})` : '';
}

function refusal(report: CheckReport): CheckVerdict | null {
  if (report.error?.source === 'parser') {
    const { message, position } = report.error;
    return { state: 'refused', text: `The database refused it: ${message}${where(position, null)}`, error: message, position };
  }
  const index = report.statements.findIndex((statement) => statement.checked === 'refused');
  if (index < 0) return null;
  const { message, hint, position } = report.statements[index]!.error ?? { message: '', hint: null, position: null };
  const statement = report.statements.length > 1 ? index + 1 : null;
  return {
    state: 'refused',
    text: `The database refused it: ${message}${where(position, statement)}`,
    error: hint ? `${message}\nHINT: ${hint}` : message,
    position,
  };
}

function changeWords(statement: StatementCheck): string[] {
  if (statement.modifies.length === 0) return [statement.kind];
  return statement.modifies.map(
    ({ operation, relation, rows }) => `${operation.toUpperCase()} on ${relation}, ${rowsInWords(rows)}`,
  );
}

// The check's words; `limits` decides the warnings.
export function summarizeCheck(report: CheckReport, { rowLimit, largeTableRows = LARGE_TABLE_ROWS }: CheckLimits): CheckVerdict {
  const refused = refusal(report);
  if (refused) return refused;
  if (report.connectFailed) return { state: 'notChecked', text: 'Not checked: the database could not be reached' };
  if (report.error) return { state: 'notChecked', text: `Not checked: ${report.error.message}` };

  const parts: string[] = [];
  const warnings: string[] = [];
  const planned = report.statements.filter((statement) => statement.checked === 'planned');
  for (const statement of planned) {
    if (statement.changes) {
      parts.push(...changeWords(statement));
    } else if (statement.rows !== null) {
      parts.push(rowsInWords(statement.rows, statement.cost));
      if (statement.rows > rowLimit) {
        warnings.push(
          `About ${countInWords(statement.rows)} rows is above the row limit of ${rowLimit.toLocaleString('en-US')}: the result will be cut there.`,
        );
      }
    }
    for (const scan of statement.seqScans) {
      const warning = `It reads all of ${scan.relation} (about ${countInWords(scan.rows)} rows).`;
      if (scan.rows >= largeTableRows && !warnings.includes(warning)) warnings.push(warning);
    }
  }
  report.statements.forEach((statement, index) => {
    if (statement.checked === 'unchecked') {
      parts.push(`statement ${index + 1} not checked${statement.error ? `: ${statement.error.message}` : ''}`);
    }
  });
  const dependent = report.statements.find((statement) => statement.checked === 'depends');
  if (dependent?.dependsOn != null) {
    parts.push(`checked up to statement ${dependent.dependsOn}; the rest depends on it`);
  }
  if (planned.length === 0 && parts.length === 0) parts.push('read by the parser only');
  return { state: 'checked', text: `Checked: ${parts.join('; ')}`, warnings };
}
