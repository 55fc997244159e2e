// The workspace's last failure, shared application-wide and never persisted:
// it outlives the workspace, so a failure shown before the workspace went away
// is shown again when it returns.
import { useSyncExternalStore } from 'react';

export interface QueryFailure {
  // The id of the form whose action failed: "question" or "sql".
  formId: string;
  message: string;
  // The user stopped the query: no error, and the panel says so.
  stopped?: boolean;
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
  return `Error ${formId === 'sql' ? 'executing' : 'generating'} query:`;
}
