// The workspace's last failure, shared application-wide and never persisted:
// it outlives the workspace, so a failure shown before the workspace went away
// is shown again when it returns.
import { useSyncExternalStore } from 'react';

import { failureText } from '../../core/common/failures';
import { ObservableCell } from '../../core/common/observableCell';

export interface QueryFailure {
  // The id of the form whose action failed: "question", "sql", or "fix" for Fix with AI.
  formId: string;
  message: string;
  // The user stopped the query: no error, and the panel says so.
  stopped?: boolean;
  // The server refused the SQL: what Fix with AI sends to the model.
  fix?: { sql: string; error: string };
}

// An execution the server refused with its own words, which a model may be
// able to correct.
export class ServerRefusal extends Error {
  constructor(
    message: string,
    readonly sql: string,
  ) {
    super(message);
    this.name = 'ServerRefusal';
  }
}

// What Fix with AI needs of a failure, when it is one a model can help with:
// a refusal for lack of permission to change data is not.
export function fixOf(error: unknown): Pick<QueryFailure, 'fix'> {
  if (!(error instanceof ServerRefusal) || readOnlyExplanation(error.message) !== null) return {};
  return { fix: { sql: error.sql, error: error.message } };
}

export const queryError = new ObservableCell<QueryFailure | null>(null);

export function useQueryError(): QueryFailure | null {
  return useSyncExternalStore(queryError.subscribe, queryError.get);
}

export const STOPPED_MESSAGE = failureText({ kind: 'queryStopped' });

// The server's refusal on a read-only session ("ERROR: cannot execute INSERT in a read-only transaction").
const READ_ONLY_REFUSAL = /cannot execute (.+) in a read-only transaction/;

// The worker's own refusal, made before the text reached the server, names
// the switch already.
const NAMES_THE_SWITCH = '"Allow changes to data"';

export function readOnlyExplanation(serverMessage: string): string | null {
  const refused = READ_ONLY_REFUSAL.exec(serverMessage);
  if (!refused) return null;
  if (serverMessage.includes(NAMES_THE_SWITCH)) return serverMessage;
  return failureText({ kind: 'readOnlyRefusal', statement: refused[1]!, serverMessage });
}

// The text a failure shows: its message as it stands (also when empty), or
// "Unknown error" when it carries none; a read-only refusal says where to allow changes.
export function failureMessage(error: unknown): string {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    const message = (error as { message: string }).message;
    return readOnlyExplanation(message) ?? message;
  }
  return failureText({ kind: 'unknown' });
}
