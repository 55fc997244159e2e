// The workspace's last failure, shared application-wide and never persisted:
// it outlives the workspace, so a failure shown before the workspace went away
// is shown again when it returns.
import { useSyncExternalStore } from 'react';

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

export class ObservableCell<T> {
  private listeners = new Set<() => void>();

  constructor(private value: T) {}

  get = (): T => this.value;

  set(value: T): void {
    this.value = value;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
}

export const queryError = new ObservableCell<QueryFailure | null>(null);

export function useQueryError(): QueryFailure | null {
  return useSyncExternalStore(queryError.subscribe, queryError.get);
}

export const STOPPED_MESSAGE = 'The query was stopped.';

// The server's refusal on a read-only session ("ERROR: cannot execute INSERT in a read-only transaction").
const READ_ONLY_REFUSAL = /cannot execute (.+) in a read-only transaction/;

export function readOnlyExplanation(serverMessage: string): string | null {
  const refused = READ_ONLY_REFUSAL.exec(serverMessage);
  if (!refused) return null;
  return (
    `This connection is read-only, so the server refused ${refused[1]} (${serverMessage}). ` +
    'To allow changes, open Settings, edit this connection under Databases and turn on "Allow changes to data".'
  );
}

// The text a failure shows: its message as it stands (also when empty), or
// "Unknown error" when it carries none; a read-only refusal says where to allow changes.
export function failureMessage(error: unknown): string {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    const message = (error as { message: string }).message;
    return readOnlyExplanation(message) ?? message;
  }
  return 'Unknown error';
}

// The first line of the error panel.
export function failureHeading(formId: string): string {
  const doing = formId === 'sql' ? 'executing' : formId === 'fix' ? 'fixing' : 'generating';
  return `Error ${doing} query:`;
}
