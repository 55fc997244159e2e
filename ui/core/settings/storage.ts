// config.json and the credential store: reads and writes the document, keeps
// the store's secrets in line with the file, and sets an unusable file aside.
import { host } from '../bridge/host';
import { errorMessage, logError, logLine } from '../common/log';
import { defaultSettings, serializeSettings, validateSettings, type Settings } from './document';
import { legacyKeys, readLegacySettings } from './legacy';
import { SecretsNotSavedError } from './saveFailure';
import { COMPATIBLE_KEY_SECRET, isPresent, OPENAI_KEY_SECRET, passwordSecretName, secretsOf } from './secrets';
import { jsonErrorPlace, withoutSecrets } from './unusableConfig';

function timestampForFileName(date: Date): string {
  return date.toISOString().replace(/\..*$/, '').replaceAll(':', '-');
}

// Entries of a save in flight: `pending:<digest of the config.json text>` holds,
// as JSON, what that save changes in the store (a secret, or null to remove it).
// It is written before the file and removed once the changes are in place, so
// a start that finds the file of that save also finds its secrets.
const PENDING_PREFIX = 'pending:';
// Entries that belonged to a config.json which could not be used, moved aside
// under the time of the fallback: `kept:<time>:<name>`. Nothing removes them.
const KEPT_PREFIX = 'kept:';

function isDocumentEntry(name: string): boolean {
  return name === OPENAI_KEY_SECRET || name === COMPATIBLE_KEY_SECRET || name.startsWith(passwordSecretName(''));
}

// FNV-1a, 64 bits, over the UTF-8 bytes: names the file text a pending entry belongs to.
export function textDigest(text: string): string {
  let hash = 0xcbf29ce484222325n;
  for (const byte of new TextEncoder().encode(text)) {
    hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash.toString(16).padStart(16, '0');
}

function pendingEntryName(text: string): string {
  return `${PENDING_PREFIX}${textDigest(text)}`;
}

type SecretChanges = Map<string, string | null>;

function parsePending(text: string): SecretChanges | null {
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
    const changes: SecretChanges = new Map();
    for (const [name, secret] of Object.entries(value)) {
      if (secret !== null && typeof secret !== 'string') return null;
      changes.set(name, secret);
    }
    return changes;
  } catch {
    return null;
  }
}

// Reads and writes config.json, keeps the credential store in line with it, and
// orders overlapping saves so that the file ends holding the latest document.
export class SettingsStorage {
  // What each credential-store entry is known to hold (null: nothing). Entries
  // not in here are unknown and are never removed by a save.
  private readonly storedSecrets = new Map<string, string | null>();
  // Pending entries whose removal failed: a later save of the same text rewrites them.
  private readonly leftPendings = new Set<string>();
  private latest: Settings | null = null;
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private warnedAboutSecrets = false;
  // Why this run saves nothing (config.json is left as it was), or null.
  private notSaved: string | null = null;

  // Why this run's settings are not saved, for the page to show; null when they are.
  get unsavedReason(): string | null {
    return this.notSaved;
  }

  async loadConfig(): Promise<Settings> {
    const file = await this.configFile();
    let text: string;
    try {
      if (!(await host().fs.exists(file))) return await this.fallBack(file, null);
      text = await host().fs.readTextFile(file);
    } catch (error) {
      return this.runUnsaved(`${file} cannot be read (${errorMessage(error)})`);
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return this.fallBack(file, { text, reason: `not JSON at ${jsonErrorPlace(text)}` });
    }
    let settings: Settings;
    try {
      settings = validateSettings(parsed);
    } catch (error) {
      return this.fallBack(file, { text, reason: errorMessage(error) });
    }
    if (await this.fillSecrets(settings, text)) await this.removeOrphans(settings, text);
    return settings;
  }

  // Completes when this document, or a later one, is in config.json.
  saveConfig(settings: Settings): Promise<void> {
    this.latest = settings;
    if (this.queued) return this.queued;
    const run = this.tail.then(() => {
      this.queued = null;
      const document = this.latest as Settings;
      return this.write(document);
    });
    this.queued = run;
    this.tail = run.catch(() => undefined);
    return run;
  }

  private async configFile(): Promise<string> {
    const { path } = host();
    return path.join(await path.appConfigDir(), 'config.json');
  }

  // config.json stays as it is and nothing of this run is saved over it.
  private runUnsaved(reason: string): Settings {
    this.notSaved = `${reason}; it is left untouched and this run's settings start from the defaults and are not saved`;
    logError(this.notSaved);
    return defaultSettings();
  }

  // The fallback of a missing or unusable config.json. An unusable one is first
  // kept aside without its secrets, and the store's entries of the document it
  // held move aside too, so that nothing of it returns unseen at a later start.
  // Where that cannot be done, the file stays as it is and this run saves nothing.
  private async fallBack(file: string, unusable: { text: string; reason: string } | null): Promise<Settings> {
    const stamp = timestampForFileName(new Date());
    const { path, fs, secrets } = host();
    if (unusable) {
      const cannotUse = `${file} cannot be used (${unusable.reason})`;
      const cleaned = withoutSecrets(unusable.text);
      const kept = await path.join(await path.appConfigDir(), `config.unusable-${stamp}.json`);
      try {
        for (const [index, secret] of cleaned.secrets.entries()) {
          await secrets.set(`${KEPT_PREFIX}${stamp}:config:${index + 1}`, secret);
        }
        await this.setAsideEntries(stamp);
      } catch (error) {
        return this.runUnsaved(`${cannotUse} and the credential store cannot take its secrets (${errorMessage(error)})`);
      }
      try {
        await fs.writeTextFile(kept, cleaned.text);
      } catch (error) {
        return this.runUnsaved(`${cannotUse} and cannot be kept aside (${errorMessage(error)})`);
      }
      const secretsNote =
        cleaned.secrets.length > 0
          ? `its ${cleaned.secrets.length} secret(s) moved to the credential store as ${KEPT_PREFIX}${stamp}:config:<n>`
          : 'it held none';
      logError(
        `${cannotUse}; it is kept as ${kept}, which holds no secrets (${secretsNote}); ` +
          `its credential-store entries are kept as ${KEPT_PREFIX}${stamp}:<name>; the settings start afresh`,
      );
    } else {
      try {
        await this.setAsideEntries(stamp);
      } catch (error) {
        // A first start without a credential store: there is nothing to set aside.
        this.warnSecretsUnavailable(error);
      }
    }
    return this.migrate();
  }

  // Entries of an earlier document move to `kept:<stamp>:<name>`.
  private async setAsideEntries(stamp: string): Promise<void> {
    const { secrets } = host();
    const names = (await secrets.list()).filter((name) => !name.startsWith(KEPT_PREFIX));
    for (const name of names) {
      const secret = await secrets.get(name);
      if (secret !== null) await secrets.set(`${KEPT_PREFIX}${stamp}:${name}`, secret);
      await secrets.remove(name);
      this.storedSecrets.set(name, null);
    }
    if (names.length > 0) logLine(`${names.length} credential-store entries of an earlier config.json are kept as ${KEPT_PREFIX}${stamp}:<name>`);
  }

  private async migrate(): Promise<Settings> {
    let settings: Settings;
    let fromLegacy = true;
    try {
      settings = validateSettings(await readLegacySettings());
    } catch (error) {
      // The legacy keys stay where they are: nothing of them is lost.
      logError(`The earlier settings cannot be used (${errorMessage(error)}); starting from the defaults`);
      settings = defaultSettings();
      fromLegacy = false;
    }
    try {
      await this.saveConfig(settings);
    } catch (error) {
      logError(`The settings could not be saved: ${errorMessage(error)}`);
      return settings;
    }
    if (fromLegacy) await this.removeLegacyKeys();
    return settings;
  }

  private async removeLegacyKeys(): Promise<void> {
    try {
      for (const key of legacyKeys) await host().store.remove(key);
    } catch (error) {
      logError(`The earlier settings could not be removed: ${errorMessage(error)}`);
    }
  }

  // A value that the file itself holds is used as read; otherwise the pending
  // entry of this very file, and then the credential store's entry, fill the
  // place. Whether every entry could be read.
  private async fillSecrets(settings: Settings, text: string): Promise<boolean> {
    const pendingName = pendingEntryName(text);
    let whole = true;
    let pending: SecretChanges | null = null;
    try {
      const written = await host().secrets.get(pendingName);
      if (written !== null) pending = parsePending(written);
    } catch (error) {
      this.warnSecretsUnavailable(error);
      whole = false;
    }
    const secretFor = async (name: string): Promise<string | null> => {
      const stored = await this.readSecret(name);
      if (stored === undefined) whole = false;
      const secret = pending?.has(name) ? pending.get(name) : stored;
      return isPresent(secret) ? secret : null;
    };
    const fills: Promise<void>[] = [];
    if (!isPresent(settings.openAiKey)) {
      fills.push(secretFor(OPENAI_KEY_SECRET).then((key) => void (key !== null && (settings.openAiKey = key))));
    }
    if (!isPresent(settings.compatibleKey)) {
      fills.push(secretFor(COMPATIBLE_KEY_SECRET).then((key) => void (key !== null && (settings.compatibleKey = key))));
    }
    for (const connection of settings.databases) {
      if (isPresent(connection.password)) continue;
      fills.push(
        secretFor(passwordSecretName(connection.id)).then(
          (password) => void (password !== null && (connection.password = password)),
        ),
      );
    }
    await Promise.all(fills);
    if (pending) {
      // The save that wrote this file did not finish putting its secrets in place.
      try {
        await this.applyChanges(pending, pendingName);
      } catch (error) {
        logError(`The settings' secrets are not all in place yet: ${errorMessage(error)}`);
      }
    }
    return whole;
  }

  // Entries that belong to no connection of the document, and pending entries
  // of saves whose file never came to be. Only after a whole load.
  private async removeOrphans(settings: Settings, text: string): Promise<void> {
    const { secrets } = host();
    const wanted = new Set(secretsOf(settings).keys());
    const ownPending = pendingEntryName(text);
    try {
      for (const name of await secrets.list()) {
        const orphan = isDocumentEntry(name) ? !wanted.has(name) : name.startsWith(PENDING_PREFIX) && name !== ownPending;
        if (!orphan) continue;
        await secrets.remove(name);
        this.storedSecrets.set(name, null);
        logLine(`Removed the credential-store entry ${name}: nothing in the settings uses it`);
      }
    } catch (error) {
      logError(`Unused credential-store entries could not be removed: ${errorMessage(error)}`);
    }
  }

  // The entry's text, null when there is none, undefined when the store failed.
  private async readSecret(name: string): Promise<string | null | undefined> {
    try {
      const secret = await host().secrets.get(name);
      this.storedSecrets.set(name, secret);
      return secret;
    } catch (error) {
      this.warnSecretsUnavailable(error);
      return undefined;
    }
  }

  private warnSecretsUnavailable(error: unknown): void {
    if (this.warnedAboutSecrets) return;
    this.warnedAboutSecrets = true;
    logError(`The credential store cannot be used (${errorMessage(error)}): secrets stay in memory for this run and are not saved`);
  }

  // What the store must change to hold this document's secrets: new or changed
  // secrets, and removals of known entries the document no longer has.
  private changesFor(secrets: Map<string, string>): SecretChanges {
    const changes: SecretChanges = new Map();
    for (const [name, secret] of secrets) if (this.storedSecrets.get(name) !== secret) changes.set(name, secret);
    for (const [name, stored] of this.storedSecrets) if (stored !== null && !secrets.has(name)) changes.set(name, null);
    return changes;
  }

  // All or nothing as a later start sees it: the changes are recorded under the
  // file text's pending entry, then the file is written, then the changes are
  // put in place and the pending entry removed.
  private async write(settings: Settings): Promise<void> {
    if (this.notSaved !== null) throw new Error(this.notSaved);
    const { path, fs, secrets } = host();
    const dir = await path.appConfigDir();
    const text = serializeSettings(settings);
    const changes = this.changesFor(secretsOf(settings));
    const pendingName = pendingEntryName(text);
    const recorded = changes.size > 0 || this.leftPendings.has(pendingName);
    if (recorded) {
      try {
        await secrets.set(pendingName, JSON.stringify(Object.fromEntries(changes)));
      } catch (error) {
        this.warnSecretsUnavailable(error);
        throw new SecretsNotSavedError(error);
      }
    }
    try {
      if (!(await fs.exists(dir))) await fs.mkdir(dir);
      await fs.writeTextFile(await path.join(dir, 'config.json'), text);
    } catch (error) {
      if (recorded) await this.removePending(pendingName);
      throw error;
    }
    if (recorded) await this.applyChanges(changes, pendingName);
  }

  // Puts recorded changes in place; the pending entry goes once all are.
  private async applyChanges(changes: SecretChanges, pendingName: string): Promise<void> {
    const { secrets } = host();
    const refused: string[] = [];
    let failure: unknown = null;
    for (const [name, secret] of changes) {
      try {
        if (secret === null) await secrets.remove(name);
        else await secrets.set(name, secret);
        this.storedSecrets.set(name, secret);
      } catch (error) {
        refused.push(name);
        failure ??= error;
      }
    }
    if (refused.length > 0) {
      this.leftPendings.add(pendingName);
      throw new Error(
        `the credential store did not take the change of ${refused.join(', ')} (${errorMessage(failure)}); ` +
          'it is tried again with the next save',
      );
    }
    // The store now holds this document's secrets: earlier pending entries are void.
    for (const name of new Set([pendingName, ...this.leftPendings])) await this.removePending(name);
  }

  private async removePending(pendingName: string): Promise<void> {
    try {
      await host().secrets.remove(pendingName);
      this.leftPendings.delete(pendingName);
    } catch {
      this.leftPendings.add(pendingName);
    }
  }
}

let storage = new SettingsStorage();

// A fresh storage, as at the start of the application (tests start over with it).
export function resetSettingsStorage(): SettingsStorage {
  storage = new SettingsStorage();
  return storage;
}

export function loadConfig(): Promise<Settings> {
  return storage.loadConfig();
}

export function saveConfig(settings: Settings): Promise<void> {
  return storage.saveConfig(settings);
}

// Why this run's settings are not saved (config.json could not be read or set
// aside), or null.
export function unsavedSettingsReason(): string | null {
  return storage.unsavedReason;
}
