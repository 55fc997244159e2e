// Checks SQL the model wrote and, while the database refuses it, asks the
// model again with the question, the SQL and the database's own words, as
// Fix with AI does, up to a set number of rounds.
import type { CheckVerdict } from '../sql/checkSummary';
import type { FixRequest } from './generation';

export type RepairStatus =
  | { state: 'checking' }
  | { state: 'repairing'; text: string }
  | CheckVerdict;

// How the rounds ended: `sql` is what the SQL box holds, `verdict` its check
// (null when stopped before one came).
export interface RepairEnd {
  sql: string;
  verdict: CheckVerdict | null;
  // Answers asked of the model.
  rounds: number;
  // "checked": the database took it or could not say; "refused": refused after
  // the last round; "repeated": the model gave SQL that had already failed;
  // "stopped": the user stopped, or a newer generation took over.
  reason: 'checked' | 'refused' | 'repeated' | 'stopped';
}

export interface RepairSteps {
  check(sql: string): Promise<CheckVerdict>;
  // Streams the model's correction into the SQL box; false when it was stopped.
  fix(request: FixRequest): Promise<boolean>;
  // The SQL the box holds once a fix ended.
  currentSql(): string;
  onStatus(status: RepairStatus): void;
}

// SQL that differs only in blanks is the same SQL.
const sameSql = (sql: string) => sql.trim().replace(/\s+/g, ' ');

export async function checkWithRepairs(question: string, sql: string, rounds: number, steps: RepairSteps): Promise<RepairEnd> {
  const tried = new Set<string>();
  let current = sql;
  for (let round = 0; ; round += 1) {
    tried.add(sameSql(current));
    steps.onStatus({ state: 'checking' });
    const verdict = await steps.check(current);
    if (verdict.state !== 'refused' || round >= rounds) {
      steps.onStatus(verdict);
      return { sql: current, verdict, rounds: round, reason: verdict.state === 'refused' ? 'refused' : 'checked' };
    }
    steps.onStatus({ state: 'repairing', text: `${verdict.text} — repairing (${round + 1} of ${rounds})…` });
    if (!(await steps.fix({ question, sql: current, error: verdict.error }))) {
      return { sql: steps.currentSql(), verdict: null, rounds: round + 1, reason: 'stopped' };
    }
    const answer = steps.currentSql();
    if (tried.has(sameSql(answer))) {
      steps.onStatus(verdict);
      return { sql: answer, verdict, rounds: round + 1, reason: 'repeated' };
    }
    current = answer;
  }
}
