// config.json and the credential store: reads and writes the document, keeps
// the store's secrets in line with the file (secretsAtRest.ts), and sets an
// unusable file aside. The protocol is in docs/settings-at-rest.md.
import { host } from '../bridge/host';
import { errorMessage, logError, logLine } from '../common/log';
import { ObservableCell } from '../common/observableCell';
import { credentialStore, notReadText, resetCredentialStoreWatch } from './credentialStore';
import {
  defaultSettings,
  secretsRevisionOf,
  serializeSettings,
  settingsKeys,
  validateSettings,
  withoutByteOrderMark,
  type Settings,
  type SettingsKey,
} from './document';
import { legacyKeys, readLegacySettings } from './legacy';
import { SecretsNotSavedError } from './saveFailure';
import {
  COMPATIBLE_KEY_SECRET,
  isPresent,
  OPENAI_KEY_SECRET,
  passwordSecretName,
  secretsOf,
  sshSecretName,
  sslKeyPasswordSecretName,
} from './secrets';
import { KEPT_PREFIX, removeKeptBeyondLimit, SecretsAtRest, type SecretsPlan, type SecretValues } from './secretsAtRest';
import {
  jsonErrorPlace,
  parseUnusableConfig,
  UNUSABLE_CONFIG_KEY,
  unusableConfigNotice,
  withoutSecrets,
  withSecretsPutBack,
  type UnusableConfig,
} from './unusableConfig';

function timestampForFileName(date: Date): string {
  return date.toISOString().replace(/\..*$/, '').replaceAll(':', '-');
}

// The entries of a document's secret places that it leaves empty.
function emptySecretPlaces(settings: Settings): string[] {
  const names: string[] = [];
  if (!isPresent(settings.openAiKey)) names.push(OPENAI_KEY_SECRET);
  if (!isPresent(settings.compatibleKey)) names.push(COMPATIBLE_KEY_SECRET);
  for (const connection of settings.databases) {
    if (!isPresent(connection.password)) names.push(passwordSecretName(connection.id));
    if (connection.ssh && !isPresent(connection.ssh.secret)) names.push(sshSecretName(connection.id));
    if (!isPresent(connection.sslKeyPassword)) names.push(sslKeyPasswordSecretName(connection.id));
  }
  return names;
}

// Puts secrets into the document's places that are empty; the keys it changed.
// Connections are replaced, never changed in place: views compare by identity.
function fillPlaces(settings: Settings, values: SecretValues): SettingsKey[] {
  const changed: SettingsKey[] = [];
  const fill = <K extends 'openAiKey' | 'compatibleKey'>(key: K, name: string) => {
    const secret = values.get(name);
    if (!isPresent(settings[key]) && isPresent(secret)) {
      settings[key] = secret;
      changed.push(key);
    }
  };
  fill('openAiKey', OPENAI_KEY_SECRET);
  fill('compatibleKey', COMPATIBLE_KEY_SECRET);
  let passwords = false;
  const databases = settings.databases.map((connection) => {
    const secret = values.get(passwordSecretName(connection.id));
    const keyPassword = values.get(sslKeyPasswordSecretName(connection.id));
    const sshSecret = values.get(sshSecretName(connection.id));
    const filled = { ...connection };
    if (!isPresent(connection.password) && isPresent(secret)) filled.password = secret;
    if (!isPresent(connection.sslKeyPassword) && isPresent(keyPassword)) filled.sslKeyPassword = keyPassword;
    const tunnel = connection.ssh;
    if (tunnel !== undefined && !isPresent(tunnel.secret) && isPresent(sshSecret)) {
      filled.ssh = { ...tunnel, secret: sshSecret };
    }
    if (
      filled.password === connection.password &&
      filled.sslKeyPassword === connection.sslKeyPassword &&
      filled.ssh === connection.ssh
    ) {
      return connection;
    }
    passwords = true;
    return filled;
  });
  if (passwords) {
    settings.databases = databases;
    changed.push('databases');
  }
  return changed;
}

// Why a copy cannot be restored, in the words of the notice.
export class CopyNotUsable extends Error {}

// Reads and writes config.json, keeps the credential store in line with it, and
// orders overlapping saves so that the file ends holding the latest values.
export class SettingsStorage {
  private readonly secrets = new SecretsAtRest({
    fill: (values) => this.queueFill(values),
    wanted: () => new Set(secretsOf(this.saved ?? this.live).keys()),
  });
  // The document the application edits, and the one config.json and the store
  // hold (null until a fallback's first write).
  private live: Settings = defaultSettings();
  private saved: Settings | null = null;
  // Keys asked to be saved and not yet written.
  private readonly keysToSave = new Set<SettingsKey>();
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private filling: Promise<void> = Promise.resolve();
  private warnedAboutSecrets = false;
  // Why this run saves nothing (config.json is left as it was), or null.
  readonly notSaved = new ObservableCell<string | null>(null);
  // Told of keys whose values changed without a save: secrets read, a restore.
  private documentChanged: (keys: readonly SettingsKey[]) => void = () => {};

  onDocumentChanged(listener: (keys: readonly SettingsKey[]) => void): void {
    this.documentChanged = listener;
  }

  // The document from config.json, at once: the secrets of its empty places
  // arrive when the credential store answers (whenSecretsRead).
  async loadConfig(): Promise<Settings> {
    const file = await this.configFile();
    await this.showKeptCopy();
    let text: string;
    try {
      if (!(await host().fs.exists(file))) return await this.startAfresh(file, null);
      text = await host().fs.readTextFile(file);
    } catch (error) {
      return this.runUnsaved(`${file} cannot be read (${errorMessage(error)})`);
    }
    const body = withoutByteOrderMark(text);
    let parsed: unknown;
    try {
      parsed = JSON.parse(body);
    } catch {
      return this.startAfresh(file, { text: body, reason: `not JSON at ${jsonErrorPlace(body)}` });
    }
    let settings: Settings;
    try {
      settings = validateSettings(parsed);
    } catch (error) {
      return this.startAfresh(file, { text: body, reason: errorMessage(error) });
    }
    this.live = settings;
    this.saved = { ...settings };
    this.secrets.begin(secretsRevisionOf(parsed), emptySecretPlaces(settings));
    return settings;
  }

  // Completes when these keys' values of this document, or later ones, are in
  // config.json; the other keys are written as last saved. A value whose save
  // failed is therefore not written by the save of another key.
  saveConfig(settings: Settings, keys: Iterable<SettingsKey> = settingsKeys): Promise<void> {
    this.live = settings;
    for (const key of keys) this.keysToSave.add(key);
    if (this.queued) return this.queued;
    const run = this.tail.then(() => {
      this.queued = null;
      const asked = [...this.keysToSave];
      this.keysToSave.clear();
      return this.write(asked);
    });
    this.queued = run;
    this.tail = run.catch(() => undefined);
    return run;
  }

  // Resolves once the secrets of the loaded document (or those of the named
  // entries) are in it; rejects, saying why, when the credential store does
  // not give them.
  async whenSecretsRead(names?: readonly string[]): Promise<void> {
    if (names && !names.some((name) => this.secrets.owes(name))) return;
    if (this.secrets.hasUnread()) {
      try {
        await this.secrets.read();
      } catch (error) {
        throw new Error(notReadText(errorMessage(error)));
      }
    }
    await this.filling;
  }

  // Saves, secrets read and put in place, as far as the store answers (tests).
  async settled(): Promise<void> {
    await this.tail;
    await this.secrets.settled();
    await this.tail;
  }

  stop(): void {
    this.secrets.stop();
  }

  // The settings of the kept copy named by the notice, once the user fixed it:
  // its secrets come back from where the fallback put them, and it is saved as
  // the whole document. Throws CopyNotUsable, saying why, when it still cannot be used.
  async restoreFromCopy(): Promise<void> {
    const notice = unusableConfigNotice.get();
    if (notice === null) return;
    let restored: Settings;
    try {
      restored = await this.readCopy(notice.unusable);
    } catch (error) {
      unusableConfigNotice.set({ ...notice, failure: errorMessage(error) });
      throw error;
    }
    try {
      await this.enqueue(async () => {
        for (const key of settingsKeys) (this.live as unknown as Record<string, unknown>)[key] = restored[key];
        this.secrets.dropUnread();
        this.documentChanged(settingsKeys);
        await this.write(settingsKeys);
      });
    } catch (error) {
      unusableConfigNotice.set({ ...notice, failure: `its settings are in use but could not be saved: ${errorMessage(error)}` });
      throw error;
    }
    unusableConfigNotice.set(null);
    await this.forgetKeptCopy();
  }

  async dismissKeptCopy(): Promise<void> {
    unusableConfigNotice.set(null);
    await this.forgetKeptCopy();
  }

  private enqueue(job: () => Promise<void>): Promise<void> {
    const run = this.tail.then(job);
    this.tail = run.catch((error: unknown) => logError(errorMessage(error)));
    return run;
  }

  // Secrets read for the loaded document go into its empty places between
  // saves, never while one is building its file.
  private queueFill(values: SecretValues): void {
    this.filling = this.enqueue(async () => {
      const owed = new Map([...values].filter(([name]) => this.secrets.awaitsFill(name)));
      const changed = fillPlaces(this.live, owed);
      if (this.saved && this.saved !== this.live) fillPlaces(this.saved, owed);
      this.secrets.filled(values.keys());
      if (changed.length > 0) this.documentChanged(changed);
    });
  }

  private async configFile(): Promise<string> {
    const { path } = host();
    return path.join(await path.appConfigDir(), 'config.json');
  }

  // config.json stays as it is and nothing of this run is saved over it.
  private runUnsaved(reason: string): Settings {
    const told = `${reason}; it is left untouched and this run's settings start from the defaults and are not saved`;
    this.notSaved.set(told);
    logError(told);
    this.secrets.beginAfresh();
    return this.live;
  }

  // A missing or unusable config.json: the earlier version's settings or the
  // defaults, drawn at once; the rest follows before any save. An unusable
  // file is first kept aside without its secrets, and the store's entries of
  // the document it held move aside too, so that nothing of it returns unseen
  // at a later start. Where that cannot be done, the file stays as it is and
  // this run saves nothing.
  private async startAfresh(file: string, unusable: { text: string; reason: string } | null): Promise<Settings> {
    const { settings, fromLegacy } = await this.earlierOrDefaults();
    this.live = settings;
    this.saved = null;
    this.secrets.beginAfresh();
    const stamp = timestampForFileName(new Date());
    void this.enqueue(async () => {
      if (unusable) {
        if (!(await this.setUnusableAside(file, unusable, stamp))) return;
      } else {
        try {
          await this.setAsideEntries(stamp);
        } catch (error) {
          // A first start without a credential store: there is nothing to set aside.
          this.warnSecretsUnavailable(error);
        }
      }
      try {
        await this.write(settingsKeys);
      } catch (error) {
        logError(`The settings could not be saved: ${errorMessage(error)}`);
        return;
      }
      if (fromLegacy) await this.removeLegacyKeys();
    });
    return settings;
  }

  private async setUnusableAside(file: string, unusable: { text: string; reason: string }, stamp: string): Promise<boolean> {
    const { path, fs } = host();
    const cannotUse = `${file} cannot be used (${unusable.reason})`;
    const cleaned = withoutSecrets(unusable.text);
    const copy = await path.join(await path.appConfigDir(), `config.unusable-${stamp}.json`);
    try {
      for (const { place, secret } of cleaned.secrets) await credentialStore.set(`${KEPT_PREFIX}${stamp}:config:${place}`, secret);
      await this.setAsideEntries(stamp);
    } catch (error) {
      this.runUnsaved(`${cannotUse} and the credential store cannot take its secrets (${errorMessage(error)})`);
      return false;
    }
    try {
      await fs.writeTextFile(copy, cleaned.text);
    } catch (error) {
      this.runUnsaved(`${cannotUse} and cannot be kept aside (${errorMessage(error)})`);
      return false;
    }
    const secretsNote =
      cleaned.secrets.length > 0
        ? `its ${cleaned.secrets.length} secret(s) moved to the credential store as ${KEPT_PREFIX}${stamp}:config:<n>`
        : 'it held none';
    logError(
      `${cannotUse}; it is kept as ${copy}, which holds no secrets (${secretsNote}); ` +
        `its credential-store entries are kept as ${KEPT_PREFIX}${stamp}:<name>; the settings start afresh`,
    );
    const kept: UnusableConfig = { file, copy, stamp, reason: unusable.reason };
    unusableConfigNotice.set({ unusable: kept, failure: null });
    try {
      await host().store.set(UNUSABLE_CONFIG_KEY, JSON.stringify(kept));
    } catch (error) {
      logError(`The notice of the kept copy is shown in this run only: ${errorMessage(error)}`);
    }
    return true;
  }

  // Entries of an earlier document move to `kept:<stamp>:<name>`; kept copies
  // beyond the newest few of each name go.
  private async setAsideEntries(stamp: string): Promise<void> {
    const names = (await credentialStore.list()).filter((name) => !name.startsWith(KEPT_PREFIX));
    for (const name of names) {
      const secret = await credentialStore.get(name);
      if (secret !== null) await credentialStore.set(`${KEPT_PREFIX}${stamp}:${name}`, secret);
      await credentialStore.remove(name);
      this.secrets.markGone(name);
    }
    if (names.length > 0) {
      logLine(`${names.length} credential-store entries of an earlier config.json are kept as ${KEPT_PREFIX}${stamp}:<name>`);
    }
    await removeKeptBeyondLimit(await credentialStore.list());
  }

  private async earlierOrDefaults(): Promise<{ settings: Settings; fromLegacy: boolean }> {
    try {
      return { settings: validateSettings(await readLegacySettings()), fromLegacy: true };
    } catch (error) {
      // The legacy keys stay where they are: nothing of them is lost.
      logError(`The earlier settings cannot be used (${errorMessage(error)}); starting from the defaults`);
      return { settings: defaultSettings(), fromLegacy: false };
    }
  }

  private async removeLegacyKeys(): Promise<void> {
    try {
      for (const key of legacyKeys) await host().store.remove(key);
    } catch (error) {
      logError(`The earlier settings could not be removed: ${errorMessage(error)}`);
    }
  }

  private warnSecretsUnavailable(error: unknown): void {
    if (this.warnedAboutSecrets) return;
    this.warnedAboutSecrets = true;
    logError(`The credential store cannot be used (${errorMessage(error)}): secrets stay in memory for this run and are not saved`);
  }

  // A save, all or nothing as a later start sees it: a new pending entry (when
  // the secrets change), then the file naming it, which commits the save; the
  // entries follow in the background.
  private async write(keys: readonly SettingsKey[]): Promise<void> {
    const reason = this.notSaved.get();
    if (reason !== null) throw new Error(reason);
    const build = (): Settings => {
      if (this.saved === null) return { ...this.live };
      const next = { ...this.saved };
      for (const key of keys) (next as Record<SettingsKey, unknown>)[key] = this.live[key];
      return next;
    };
    let next = build();
    let plan: SecretsPlan | null = this.secrets.plan(secretsOf(next));
    if (plan === null) {
      // The document sets a secret, and the pending entry of the loaded file is not read yet.
      try {
        await this.secrets.read();
      } catch (error) {
        this.warnSecretsUnavailable(error);
        throw new SecretsNotSavedError(error);
      }
      next = build();
      plan = this.secrets.plan(secretsOf(next)) as SecretsPlan;
    }
    try {
      await this.secrets.record(plan);
    } catch (error) {
      this.warnSecretsUnavailable(error);
      throw new SecretsNotSavedError(error);
    }
    const { path, fs } = host();
    try {
      const dir = await path.appConfigDir();
      if (!(await fs.exists(dir))) await fs.mkdir(dir);
      await fs.writeTextFile(await path.join(dir, 'config.json'), serializeSettings(next, plan.revision));
    } catch (error) {
      this.secrets.abandon(plan);
      throw error;
    }
    this.saved = next;
    this.secrets.commit(plan, secretsOf(next));
  }

  // The notice of a copy kept at an earlier start, until it is dealt with.
  private async showKeptCopy(): Promise<void> {
    try {
      const kept = parseUnusableConfig(await host().store.get(UNUSABLE_CONFIG_KEY));
      if (kept !== null) unusableConfigNotice.set({ unusable: kept, failure: null });
    } catch (error) {
      logError(`The notice of a kept copy could not be read: ${errorMessage(error)}`);
    }
  }

  private async forgetKeptCopy(): Promise<void> {
    try {
      await host().store.remove(UNUSABLE_CONFIG_KEY);
    } catch (error) {
      logError(`The notice of the kept copy could not be removed: ${errorMessage(error)}`);
    }
  }

  // The copy as the document it holds, with the secrets kept at its fallback
  // back in their places.
  private async readCopy(kept: UnusableConfig): Promise<Settings> {
    let text: string;
    try {
      text = withoutByteOrderMark(await host().fs.readTextFile(kept.copy));
    } catch (error) {
      throw new CopyNotUsable(`it cannot be read: ${errorMessage(error)}`);
    }
    try {
      JSON.parse(text);
    } catch {
      throw new CopyNotUsable(`not JSON at ${jsonErrorPlace(text)}`);
    }
    const prefix = `${KEPT_PREFIX}${kept.stamp}:`;
    const keptNames = (await credentialStore.list()).filter((name) => name.startsWith(prefix));
    const byPlace = new Map<number, string>();
    const entries: SecretValues = new Map();
    for (const name of keptNames) {
      const secret = await credentialStore.get(name);
      if (secret === null) continue;
      const own = name.slice(prefix.length);
      const place = /^config:(\d+)$/.exec(own);
      if (place) byPlace.set(Number(place[1]), secret);
      else entries.set(own, secret);
    }
    let restored: Settings;
    try {
      restored = validateSettings(JSON.parse(withSecretsPutBack(text, byPlace)));
    } catch (error) {
      throw new CopyNotUsable(errorMessage(error));
    }
    fillPlaces(restored, entries);
    return restored;
  }
}

let storage = new SettingsStorage();

// A fresh storage, as at the start of the application (tests start over with it).
export function resetSettingsStorage(): SettingsStorage {
  storage.stop();
  storage = new SettingsStorage();
  unusableConfigNotice.set(null);
  resetCredentialStoreWatch();
  return storage;
}

export function settingsStorage(): SettingsStorage {
  return storage;
}

export function loadConfig(): Promise<Settings> {
  return storage.loadConfig();
}

export function saveConfig(settings: Settings, keys?: Iterable<SettingsKey>): Promise<void> {
  return storage.saveConfig(settings, keys);
}

// Why this run's settings are not saved (config.json could not be read or set
// aside), or null; views watch `settingsStorage().notSaved`.
export function unsavedSettingsReason(): string | null {
  return storage.notSaved.get();
}

// Resolves once the loaded document holds its secrets (or those of the named
// entries); rejects saying why not.
export function whenSecretsRead(names?: readonly string[]): Promise<void> {
  return storage.whenSecretsRead(names);
}
