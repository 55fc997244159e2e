// The worker's check of a SQL text (CMD_TO_RUN=checkQuery) as the page reads
// it: one JSON document, described in worker/check_query.h.

export interface TextPosition {
  // PostgreSQL's: 1-based characters, lines and columns in the whole text.
  offset: number;
  line: number;
  column: number;
}

// The index in a JavaScript string of PostgreSQL's 0-based character offset:
// the server counts characters, a string counts UTF-16 units.
export function characterIndex(text: string, characters: number): number {
  let index = 0;
  for (let counted = 0; counted < characters && index < text.length; counted += 1) {
    index += (text.codePointAt(index) ?? 0) > 0xffff ? 2 : 1;
  }
  return index;
}

export interface StatementError {
  message: string;
  code: string | null;
  detail: string | null;
  hint: string | null;
  position: TextPosition | null;
}

export type CheckedAs = 'planned' | 'refused' | 'parsed' | 'depends' | 'unchecked';

export interface PlannedChange {
  operation: string;
  relation: string;
  rows: number;
}

export interface TableScan {
  relation: string;
  // The table's estimated size.
  rows: number;
}

export interface StatementCheck {
  // Bytes of the statement in the UTF-8 text.
  start: number;
  end: number;
  kind: string;
  changes: boolean;
  checked: CheckedAs;
  // 1-based number of the statement it depends on.
  dependsOn: number | null;
  rows: number | null;
  cost: number | null;
  modifies: PlannedChange[];
  seqScans: TableScan[];
  error: StatementError | null;
}

export interface CheckReport {
  statements: StatementCheck[];
  error: { message: string; source: 'parser' | 'connection' | 'server'; position: TextPosition | null } | null;
  connectFailed: boolean;
}

const CHECKED: readonly CheckedAs[] = ['planned', 'refused', 'parsed', 'depends', 'unchecked'];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const numberOr = (value: unknown, otherwise: number | null) => (typeof value === 'number' ? value : otherwise);
const textOr = (value: unknown) => (typeof value === 'string' ? value : null);

function readPosition(value: unknown): TextPosition | null {
  if (!isRecord(value)) return null;
  const { offset, line, column } = value;
  if (typeof offset !== 'number' || typeof line !== 'number' || typeof column !== 'number') return null;
  return { offset, line, column };
}

function readStatement(value: unknown): StatementCheck {
  if (!isRecord(value)) throw new Error('The check named a statement that is not an object');
  const checked = CHECKED.find((known) => known === value['checked']);
  if (checked === undefined) throw new Error(`The check gave an unknown state: ${String(value['checked'])}`);
  const error = value['error'];
  const list = (key: string) => (Array.isArray(value[key]) ? (value[key] as unknown[]).filter(isRecord) : []);
  return {
    start: numberOr(value['start'], 0) ?? 0,
    end: numberOr(value['end'], 0) ?? 0,
    kind: textOr(value['kind']) ?? '',
    changes: value['changes'] === true,
    checked,
    dependsOn: numberOr(value['dependsOn'], null),
    rows: numberOr(value['rows'], null),
    cost: numberOr(value['cost'], null),
    modifies: list('modifies').map((change) => ({
      operation: textOr(change['operation']) ?? '',
      relation: textOr(change['relation']) ?? '',
      rows: numberOr(change['rows'], 0) ?? 0,
    })),
    seqScans: list('seqScans').map((scan) => ({
      relation: textOr(scan['relation']) ?? '',
      rows: numberOr(scan['rows'], 0) ?? 0,
    })),
    error: isRecord(error)
      ? {
          message: textOr(error['message']) ?? '',
          code: textOr(error['code']),
          detail: textOr(error['detail']),
          hint: textOr(error['hint']),
          position: readPosition(error['position']),
        }
      : null,
  };
}

// Reads the document's one line; a line that is not a check fails with why.
export function readCheckReport(line: string): CheckReport {
  let document: unknown;
  try {
    document = JSON.parse(line);
  } catch {
    throw new Error(`The check's answer is not JSON: ${line.slice(0, 200)}`);
  }
  if (!isRecord(document) || !Array.isArray(document['statements'])) {
    throw new Error(`The check's answer has no statements: ${line.slice(0, 200)}`);
  }
  const error = document['error'];
  const source = isRecord(error) ? error['source'] : null;
  return {
    statements: document['statements'].map(readStatement),
    error: isRecord(error)
      ? {
          message: textOr(error['message']) ?? '',
          source: source === 'parser' || source === 'connection' ? source : 'server',
          position: readPosition(error['position']),
        }
      : null,
    connectFailed: document['connectFailed'] === true,
  };
}
