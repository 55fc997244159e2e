// The credential store as the settings use it: every call is watched, so that
// the window can say so when the store keeps a call unanswered (a keyring that
// hangs answers nothing until the session bus gives up, 25 s later).
import { host } from '../bridge/host';
import { ObservableCell } from '../common/observableCell';

// After this long without an answer the window says that the store is awaited.
export const NOTICE_AFTER_MS = 3_000;

export interface CredentialStoreState {
  // A call has gone unanswered for NOTICE_AFTER_MS or longer.
  waiting: boolean;
  // Secrets of the loaded document that are not read yet, and why the last
  // read failed (null while none did).
  unread: boolean;
  readFailure: string | null;
}

export const credentialStoreState = new ObservableCell<CredentialStoreState>({
  waiting: false,
  unread: false,
  readFailure: null,
});

function update(change: Partial<CredentialStoreState>): void {
  const next = { ...credentialStoreState.get(), ...change };
  const now = credentialStoreState.get();
  if (next.waiting === now.waiting && next.unread === now.unread && next.readFailure === now.readFailure) return;
  credentialStoreState.set(next);
}

export function setSecretsUnread(unread: boolean, readFailure: string | null): void {
  update({ unread, readFailure });
}

const STORE_NAME = 'the credential store (Secret Service)';

// What the window says about the store, or null when there is nothing to say.
export function credentialStoreNotice({ waiting, unread, readFailure }: CredentialStoreState): string | null {
  if (unread && readFailure !== null) {
    return (
      `The saved passwords and keys are not read yet: ${STORE_NAME} did not answer (${readFailure}). ` +
      'Corvane asks again every 10 seconds.'
    );
  }
  if (unread && waiting) return `The saved passwords and keys are not read yet: ${STORE_NAME} is not answering.`;
  if (waiting) return 'The credential store (Secret Service) is not answering: a change to a password or key waits for it.';
  return null;
}

// A run that needs a secret the store has not given yet.
export function notReadText(reason: string): string {
  return `The saved passwords and keys are not read yet: ${STORE_NAME} did not answer (${reason}). Try again once it answers.`;
}

// When each call still unanswered began.
const started = new Map<number, number>();
let nextCall = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

function review(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (started.size === 0) return update({ waiting: false });
  const oldest = Math.min(...started.values());
  const waited = Date.now() - oldest;
  if (waited >= NOTICE_AFTER_MS) return update({ waiting: true });
  update({ waiting: false });
  timer = setTimeout(review, NOTICE_AFTER_MS - waited);
}

function watched<T>(call: () => Promise<T>): Promise<T> {
  const id = nextCall++;
  started.set(id, Date.now());
  review();
  let promise: Promise<T>;
  try {
    promise = call();
  } catch (error) {
    promise = Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
  return promise.finally(() => {
    started.delete(id);
    review();
  });
}

export const credentialStore = {
  get: (name: string) => watched(() => host().secrets.get(name)),
  set: (name: string, secret: string) => watched(() => host().secrets.set(name, secret)),
  remove: (name: string) => watched(() => host().secrets.remove(name)),
  list: () => watched(() => host().secrets.list()),
};

// Back to the state of a start (tests start over with it).
export function resetCredentialStoreWatch(): void {
  started.clear();
  review();
  credentialStoreState.set({ waiting: false, unread: false, readFailure: null });
}
