// The workspace's last failure, shared application-wide and never persisted:
// it outlives the workspace, so a failure shown before the workspace went away
// is shown again when it returns.
import { useSyncExternalStore } from 'react';

export interface QueryFailure {
  // The id of the form whose action failed: "question" or "sql".
  formId: string;
  message: string;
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

// The text a failure shows: its message as it stands (also when empty), or
// "Unknown error" when it carries none.
export function failureMessage(error: unknown): string {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return 'Unknown error';
}

// The first line of the error panel.
export function failureHeading(formId: string): string {
  return `Error ${formId === 'sql' ? 'executing' : 'generating'} query:`;
}
