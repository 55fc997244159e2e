// The credential store's half of the settings (docs/settings-at-rest.md):
// what each entry is known to hold, the pending entry a saved config.json
// names, reading the secrets once the window is drawn, and putting what a
// save committed in place afterwards.
//
// A call the store does not answer in time may still be done later (a keyring
// that was stopped works through its queue when it runs again). So nothing
// written to the store counts until config.json, which only this page writes,
// names it: a pending entry is named after a new revision, and only a file
// that names that revision makes its secrets the document's.
import { errorMessage, logError, logLine } from '../common/log';
import { credentialStore, setSecretsUnread } from './credentialStore';
import {
  COMPATIBLE_KEY_SECRET,
  OPENAI_KEY_SECRET,
  passwordSecretName,
  sshSecretName,
  sslKeyPasswordSecretName,
} from './secrets';

export const PENDING_PREFIX = 'pending:';
// Entries set aside at a fallback: `kept:<UTC time>:<name>`.
export const KEPT_PREFIX = 'kept:';
// The kept copies of each name that stay; older ones are removed.
export const KEPT_PER_NAME = 3;
// A failed read of the secrets, or a change not yet in place, is tried again after this long.
export const TRY_AGAIN_AFTER_MS = 10_000;

// Entry name -> its secret, or null for no entry.
export type SecretValues = Map<string, string | null>;

export function isDocumentEntry(name: string): boolean {
  return (
    name === OPENAI_KEY_SECRET ||
    name === COMPATIBLE_KEY_SECRET ||
    name.startsWith(passwordSecretName('')) ||
    name.startsWith(sshSecretName('')) ||
    name.startsWith(sslKeyPasswordSecretName(''))
  );
}

export function pendingEntryName(revision: string): string {
  return `${PENDING_PREFIX}${revision}`;
}

// A revision no other save of any run takes.
export function newRevision(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function parsePending(text: string): SecretValues | null {
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
    const values: SecretValues = new Map();
    for (const [name, secret] of Object.entries(value)) {
      if (secret !== null && typeof secret !== 'string') return null;
      values.set(name, secret);
    }
    return values;
  } catch {
    return null;
  }
}

// The kept entries beyond the newest KEPT_PER_NAME of each name. Times sort as text.
export function keptBeyondLimit(names: readonly string[]): string[] {
  const byName = new Map<string, string[]>();
  for (const name of names) {
    if (!name.startsWith(KEPT_PREFIX)) continue;
    const rest = name.slice(KEPT_PREFIX.length);
    const colon = rest.indexOf(':');
    if (colon < 0) continue;
    const own = rest.slice(colon + 1);
    byName.set(own, [...(byName.get(own) ?? []), name]);
  }
  return [...byName.values()].flatMap((kept) => kept.sort().reverse().slice(KEPT_PER_NAME));
}

// The revision a saved config.json names, and what its pending entry holds
// (undefined until read). `present`: the entry is there as far as this run knows.
interface Committed {
  revision: string | null;
  values: SecretValues | undefined;
  present: boolean;
}

// What a save writes: the revision the file names, and the pending entry to
// record first when the revision is new.
export interface SecretsPlan {
  revision: string | null;
  record: SecretValues | null;
  // The document's secrets as the store must end up holding them.
  desired: SecretValues;
}

export interface SecretsHooks {
  // The secrets read for entries of the loaded document that were empty in it.
  fill(values: SecretValues): void;
  // Entries the saved document uses (removing others is safe once all were read).
  wanted(): Set<string>;
}

export class SecretsAtRest {
  // What each entry is known to hold (null: no entry). A name not here is unknown.
  private readonly confirmed = new Map<string, string | null>();
  // Entries of the loaded document whose secrets are not read yet, and those
  // read but not yet in the document.
  private readonly unread = new Set<string>();
  private readonly awaitingFill = new Set<string>();
  private committed: Committed = { revision: null, values: new Map(), present: false };
  // Pending entries that no file names any more (or never did) but may be in the store.
  private readonly orphans = new Set<string>();
  // Pending entries of saves whose file is not written yet.
  private readonly recording = new Set<string>();
  private reading: Promise<void> | null = null;
  private cleanedUp = true;
  private reconciling: Promise<void> | null = null;
  private reconcileAgain = false;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private lastReadFailure: string | null = null;
  private lastPutFailure: string | null = null;

  constructor(private readonly hooks: SecretsHooks) {}

  // A usable config.json: its revision, and the entries to read for its empty places.
  begin(revision: string | null, unread: Iterable<string>): void {
    this.committed = { revision, values: revision === null ? new Map() : undefined, present: revision !== null };
    for (const name of unread) this.unread.add(name);
    this.cleanedUp = false;
    this.publish(null);
    if (this.mustRead()) this.read().catch(() => undefined);
    else this.reconcileSoon();
  }

  // A start afresh (no usable config.json): nothing of the store fills its document.
  beginAfresh(): void {
    this.committed = { revision: null, values: new Map(), present: false };
    this.dropUnread();
    this.cleanedUp = true;
  }

  // The document is replaced as a whole: its empty places are empty.
  dropUnread(): void {
    this.unread.clear();
    this.awaitingFill.clear();
    this.publish(null);
  }

  hasUnread(): boolean {
    return this.mustRead();
  }

  // Whether the document may still get this entry's secret from the store.
  owes(name: string): boolean {
    return this.unread.has(name) || this.awaitingFill.has(name) || this.committed.values === undefined;
  }

  // Read, and not yet put into the document.
  awaitsFill(name: string): boolean {
    return this.awaitingFill.has(name);
  }

  // Reads what the document's empty places and its pending entry hold; one read
  // at a time, which later callers join. A failure is tried again later.
  read(): Promise<void> {
    if (!this.mustRead()) return Promise.resolve();
    this.reading ??= this.readOnce().finally(() => (this.reading = null));
    return this.reading;
  }

  // An entry set aside or removed by the storage itself.
  markGone(name: string): void {
    this.confirmed.set(name, null);
  }

  // The fill of read secrets has reached the document: these places are its own now.
  filled(names: Iterable<string>): void {
    for (const name of names) {
      this.unread.delete(name);
      this.awaitingFill.delete(name);
    }
    this.publish(null);
  }

  // What saving `secrets` (the document's, by entry) takes: nothing in the store
  // when its entries already hold them, the file's own revision when its pending
  // entry holds them, else a new revision recorded first. Null when the pending
  // entry of the file is not read yet and the document sets a secret: read first.
  plan(secrets: Map<string, string>): SecretsPlan | null {
    const committed = this.committed.values;
    if (committed === undefined) {
      if (secrets.size > 0) return null;
      return { revision: this.committed.revision, record: null, desired: new Map() };
    }
    // Every entry the committed revision names is in `desired` (desiredFor).
    const desired = this.desiredFor(secrets, committed);
    const held = (name: string) => (this.confirmed.has(name) ? this.confirmed.get(name) : undefined);
    if ([...desired].every(([name, secret]) => held(name) === secret)) return { revision: null, record: null, desired };
    const afterPending = (name: string) => (committed.has(name) ? committed.get(name) : held(name));
    if (this.committed.present && [...desired].every(([name, secret]) => afterPending(name) === secret)) {
      return { revision: this.committed.revision, record: null, desired };
    }
    return { revision: newRevision(), record: desired, desired };
  }

  // Writes a plan's pending entry; a failure (or an answer that never came)
  // leaves it to be removed, since no file will ever name it.
  async record(plan: SecretsPlan): Promise<void> {
    if (plan.record === null || plan.revision === null) return;
    const name = pendingEntryName(plan.revision);
    this.recording.add(name);
    try {
      await credentialStore.set(name, JSON.stringify(Object.fromEntries(plan.record)));
    } catch (error) {
      this.abandon(plan);
      throw error;
    }
  }

  // The file of a recorded plan was not written.
  abandon(plan: SecretsPlan): void {
    if (plan.record === null || plan.revision === null) return;
    const name = pendingEntryName(plan.revision);
    this.recording.delete(name);
    this.orphans.add(name);
    this.reconcileSoon();
  }

  // The file naming the plan's revision is written: its secrets are the document's.
  commit(plan: SecretsPlan, secrets: Map<string, string>): void {
    const before = this.committed;
    if (plan.revision !== before.revision || plan.record !== null) {
      if (before.revision !== null && before.present) this.orphans.add(pendingEntryName(before.revision));
      this.committed =
        plan.revision === null
          ? { revision: null, values: new Map(), present: false }
          : { revision: plan.revision, values: plan.record ?? plan.desired, present: plan.record !== null };
    }
    if (plan.revision !== null) this.recording.delete(pendingEntryName(plan.revision));
    // What the user set wins over what was not read yet.
    this.filled(secrets.keys());
    this.reconcileSoon();
  }

  // Stops the timers (tests start over with a new storage).
  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
  }

  // Waits for the store to hold what was committed, as far as it answers.
  async settled(): Promise<void> {
    while (this.reconciling !== null || this.reading !== null) {
      await this.reading?.catch(() => undefined);
      await this.reconciling;
    }
  }

  private mustRead(): boolean {
    return this.unread.size > 0 || this.committed.values === undefined;
  }

  // The secrets the store must hold: the document's own; as committed for
  // entries not read into the document yet; removal of known entries it no
  // longer has.
  private desiredFor(secrets: Map<string, string>, committed: SecretValues): SecretValues {
    const desired: SecretValues = new Map(secrets);
    const names = new Set([...committed.keys(), ...this.confirmed.keys(), ...this.unread, ...this.awaitingFill]);
    for (const name of names) {
      if (desired.has(name) || !isDocumentEntry(name)) continue;
      if (this.unread.has(name) || this.awaitingFill.has(name)) {
        if (committed.has(name)) desired.set(name, committed.get(name) ?? null);
        continue;
      }
      // Unknown (a write that got no answer), held, or committed: it must go.
      if (committed.has(name) || this.confirmed.get(name) !== null) desired.set(name, null);
    }
    return desired;
  }

  private async readOnce(): Promise<void> {
    const revision = this.committed.values === undefined ? this.committed.revision : null;
    const names = [...this.unread];
    let pendingText: string | null;
    let secrets: (string | null)[];
    try {
      [pendingText, ...secrets] = await Promise.all([
        revision === null ? Promise.resolve(null) : credentialStore.get(pendingEntryName(revision)),
        ...names.map((name) => credentialStore.get(name)),
      ]);
    } catch (error) {
      // Said once per reason: a store that is gone fails the same way every time.
      if (errorMessage(error) !== this.lastReadFailure) {
        logError(`The secrets could not be read from the credential store: ${errorMessage(error)}`);
      }
      this.lastReadFailure = errorMessage(error);
      this.publish(errorMessage(error));
      this.tryAgainLater();
      throw error;
    }
    if (this.committed.values === undefined) {
      const pending = pendingText === null ? null : parsePending(pendingText);
      if (pendingText !== null && pending === null) {
        logError(`The credential-store entry ${pendingEntryName(revision ?? '')} is not a save's secrets; it is left out`);
      }
      this.committed = { ...this.committed, values: pending ?? new Map(), present: pendingText !== null };
    }
    const committed = this.committed.values ?? new Map<string, string | null>();
    const values: SecretValues = new Map();
    names.forEach((name, index) => {
      const secret = secrets[index] ?? null;
      if (!this.confirmed.has(name)) this.confirmed.set(name, secret);
      // A place the user has filled meanwhile keeps what the user gave it.
      if (!this.unread.delete(name)) return;
      this.awaitingFill.add(name);
      values.set(name, committed.has(name) ? (committed.get(name) ?? null) : secret);
    });
    this.publish(null);
    this.hooks.fill(values);
    this.reconcileSoon();
  }

  private publish(readFailure: string | null): void {
    setSecretsUnread(this.mustRead(), this.mustRead() ? readFailure : null);
  }

  private tryAgainLater(): void {
    if (this.stopped || this.retryTimer !== null) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.mustRead()) this.read().catch(() => undefined);
      else this.reconcileSoon();
    }, TRY_AGAIN_AFTER_MS);
  }

  private reconcileSoon(): void {
    if (this.reconciling !== null) {
      this.reconcileAgain = true;
      return;
    }
    this.reconciling = this.reconcile()
      .then(() => void (this.lastPutFailure = null))
      .catch((error: unknown) => {
        // Said once per reason: a store that is gone fails the same way every 10 seconds.
        if (errorMessage(error) !== this.lastPutFailure) {
          logError(
            `The credential store does not hold the saved secrets yet (${errorMessage(error)}); trying again every 10 seconds`,
          );
        }
        this.lastPutFailure = errorMessage(error);
        this.tryAgainLater();
      })
      .finally(() => (this.reconciling = null));
  }

  // Puts the committed secrets in their entries, then removes the pending
  // entry and those no file names; once after a whole read, also the entries
  // of connections that are gone and kept copies beyond the newest few.
  private async reconcile(): Promise<void> {
    do {
      this.reconcileAgain = false;
      const committed = this.committed;
      if (committed.values === undefined) return;
      for (const [name, secret] of committed.values) {
        if (this.confirmed.has(name) && this.confirmed.get(name) === secret) continue;
        this.confirmed.delete(name);
        if (secret === null) await credentialStore.remove(name);
        else await credentialStore.set(name, secret);
        this.confirmed.set(name, secret);
        if (this.committed !== committed) break;
      }
      if (this.committed !== committed) {
        this.reconcileAgain = true;
        continue;
      }
      if (committed.present && committed.revision !== null) {
        await credentialStore.remove(pendingEntryName(committed.revision));
        committed.present = false;
      }
      for (const name of [...this.orphans]) {
        if (this.recording.has(name) || this.isCommittedPending(name)) continue;
        await credentialStore.remove(name);
        this.orphans.delete(name);
      }
      if (!this.cleanedUp && !this.mustRead()) {
        await this.cleanUp();
        this.cleanedUp = true;
      }
    } while (this.reconcileAgain);
  }

  private isCommittedPending(name: string): boolean {
    return this.committed.present && this.committed.revision !== null && name === pendingEntryName(this.committed.revision);
  }

  private async cleanUp(): Promise<void> {
    const names = await credentialStore.list();
    const wanted = this.hooks.wanted();
    for (const [name, secret] of this.committed.values ?? []) if (secret !== null) wanted.add(name);
    for (const name of this.awaitingFill) wanted.add(name);
    for (const name of names) {
      const unused = isDocumentEntry(name)
        ? !wanted.has(name) && !this.unread.has(name)
        : name.startsWith(PENDING_PREFIX) && !this.recording.has(name) && !this.isCommittedPending(name);
      if (!unused) continue;
      await credentialStore.remove(name);
      this.confirmed.set(name, null);
      logLine(`Removed the credential-store entry ${name}: nothing in the settings uses it`);
    }
    await removeKeptBeyondLimit(names);
  }
}

// Kept copies beyond the newest KEPT_PER_NAME of each name go.
export async function removeKeptBeyondLimit(names: readonly string[]): Promise<void> {
  const old = keptBeyondLimit(names);
  for (const name of old) await credentialStore.remove(name);
  if (old.length === 0) return;
  logLine(`Removed ${old.length} kept credential-store entries older than the newest ${KEPT_PER_NAME} of each name`);
}
