// The settings document: its shape, validation, the legacy migration, and the
// `ConfigManager` that owns it for the life of the window. Free of any view
// framework; `useConfig` (useConfig.ts) is the screens' way in.
import { z } from 'zod';

import { host } from './host';
import { errorMessage, logError, logLine } from './log';

export interface DatabaseConnection {
  id: string;
  label?: string;
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  ssl?: boolean;
}

export interface Settings {
  databases: DatabaseConnection[];
  autoFixQueries: boolean;
  lmStudioUrl: string | null;
  openAiKey: string | null;
  selectedModel: string;
  activeDatabaseId: string | null;
  queryInputValue: string;
  questionInputValue: string;
  // Which provider `selectedModel` belongs to; null in files of earlier versions,
  // where "lm-studio" meant LM Studio and anything else OpenAI.
  selectedProvider: string | null;
  // An OpenAI-compatible server: its base URL as it documents it, and its key if it wants one.
  compatibleUrl: string | null;
  compatibleKey: string | null;
}

export type SettingsKey = keyof Settings;

// Also the order of the keys in config.json.
export const settingsKeys: readonly SettingsKey[] = [
  'databases',
  'autoFixQueries',
  'lmStudioUrl',
  'openAiKey',
  'selectedModel',
  'activeDatabaseId',
  'queryInputValue',
  'questionInputValue',
  'selectedProvider',
  'compatibleUrl',
  'compatibleKey',
];

const connectionFields: readonly (keyof DatabaseConnection)[] = [
  'id',
  'label',
  'host',
  'port',
  'user',
  'password',
  'database',
  'ssl',
];

// Optional fields may be absent but never null; unknown keys are dropped.
const connectionSchema = z.object({
  id: z.string(),
  label: z.string().optional(),
  host: z.string(),
  port: z.number(),
  user: z.string(),
  password: z.string(),
  database: z.string(),
  ssl: z.boolean().optional(),
});

const settingsSchema = z.object({
  databases: z.array(connectionSchema).default([]),
  autoFixQueries: z.boolean().default(true),
  lmStudioUrl: z.string().nullable().default(null),
  openAiKey: z.string().nullable().default(null),
  selectedModel: z.string().default('gpt-3.5-turbo-1106'),
  activeDatabaseId: z.string().nullable().default(null),
  queryInputValue: z.string().default(''),
  questionInputValue: z.string().default('Which users signed up most recently?'),
  selectedProvider: z.string().nullable().default(null),
  compatibleUrl: z.string().nullable().default(null),
  compatibleKey: z.string().nullable().default(null),
});

// The whole document or nothing: no field is repaired on its own.
export function validateSettings(input: unknown): Settings {
  const result = settingsSchema.safeParse(input);
  if (!result.success) {
    const issue = result.error.issues[0];
    const where = issue && issue.path.length > 0 ? issue.path.join('.') : 'document';
    throw new Error(`invalid settings at ${where}: ${issue?.message ?? 'not a settings document'}`);
  }
  return orderedSettings(result.data as Settings);
}

export function defaultSettings(): Settings {
  return validateSettings({});
}

function orderedConnection(connection: DatabaseConnection): DatabaseConnection {
  const ordered: Record<string, unknown> = {};
  for (const field of connectionFields) {
    if (connection[field] !== undefined) ordered[field] = connection[field];
  }
  return ordered as unknown as DatabaseConnection;
}

function orderedSettings(settings: Settings): Settings {
  const ordered: Record<string, unknown> = {};
  for (const key of settingsKeys) {
    ordered[key] = key === 'databases' ? settings.databases.map(orderedConnection) : settings[key];
  }
  return ordered as unknown as Settings;
}

// --- secrets at rest ---

export const OPENAI_KEY_SECRET = 'openai-api-key';
export const COMPATIBLE_KEY_SECRET = 'compatible-api-key';

export function passwordSecretName(connectionId: string): string {
  return `database-password:${connectionId}`;
}

function isPresent(secret: string | null | undefined): secret is string {
  return typeof secret === 'string' && secret !== '';
}

// The secrets a document holds, by credential-store entry.
export function secretsOf(settings: Settings): Map<string, string> {
  const secrets = new Map<string, string>();
  if (isPresent(settings.openAiKey)) secrets.set(OPENAI_KEY_SECRET, settings.openAiKey);
  if (isPresent(settings.compatibleKey)) secrets.set(COMPATIBLE_KEY_SECRET, settings.compatibleKey);
  for (const connection of settings.databases) {
    if (isPresent(connection.password)) secrets.set(passwordSecretName(connection.id), connection.password);
  }
  return secrets;
}

// config.json's text: keys in table order, two-space indentation, no final line
// break, and no secret: the keys are null and every password empty.
export function serializeSettings(settings: Settings): string {
  const onDisk: Settings = {
    ...orderedSettings(settings),
    openAiKey: null,
    compatibleKey: null,
    databases: settings.databases.map((connection) => orderedConnection({ ...connection, password: '' })),
  };
  return JSON.stringify(onDisk, null, 2);
}

// --- legacy values of the key-value store ---

export const legacyKeys = [
  'open-ai-key',
  'lm-studio-config',
  'selected-model',
  'active-database',
  'auto-fix-queries',
  'databases',
] as const;

const legacyTextKeys: readonly [(typeof legacyKeys)[number], SettingsKey][] = [
  ['open-ai-key', 'openAiKey'],
  ['lm-studio-config', 'lmStudioUrl'],
  ['selected-model', 'selectedModel'],
  ['active-database', 'activeDatabaseId'],
];

function withoutQuotes(text: string): string {
  return text.replaceAll('"', '');
}

// The document as the earlier version kept it, key by key. Absent keys stay
// absent so that validation fills in the defaults.
export async function readLegacySettings(): Promise<Record<string, unknown>> {
  const store = host().store;
  const legacy: Record<string, unknown> = {};
  for (const [legacyKey, key] of legacyTextKeys) {
    const value = await store.get(legacyKey);
    if (value !== null) legacy[key] = withoutQuotes(value);
  }
  const autoFix = await store.get('auto-fix-queries');
  if (autoFix !== null && withoutQuotes(autoFix) !== '') legacy['autoFixQueries'] = withoutQuotes(autoFix) === 'true';
  const databases = await store.get('databases');
  if (databases !== null && databases !== '') legacy['databases'] = JSON.parse(databases) as unknown;
  return legacy;
}

// --- config.json and the credential store ---

function timestampForFileName(date: Date): string {
  return date.toISOString().replace(/\..*$/, '').replaceAll(':', '-');
}

// Reads and writes config.json, keeps the credential store in line with it, and
// orders overlapping saves so that the file ends holding the latest document.
export class SettingsStorage {
  // What each credential-store entry is known to hold (null: nothing). Entries
  // not in here are unknown and are never removed.
  private readonly storedSecrets = new Map<string, string | null>();
  private latest: Settings | null = null;
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();
  private warnedAboutSecrets = false;

  async loadConfig(): Promise<Settings> {
    const file = await this.configFile();
    const outcome = await this.readUsableFile(file);
    if (outcome.settings) {
      await this.fillSecrets(outcome.settings);
      return outcome.settings;
    }
    if (outcome.unusableText !== null) await this.setAside(file, outcome.unusableText, outcome.reason);
    return this.migrate();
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

  private async readUsableFile(
    file: string,
  ): Promise<{ settings: Settings | null; unusableText: string | null; reason: string }> {
    const { fs } = host();
    let text: string;
    try {
      if (!(await fs.exists(file))) return { settings: null, unusableText: null, reason: 'missing' };
      text = await fs.readTextFile(file);
    } catch (error) {
      return { settings: null, unusableText: await this.readBytesAsText(file), reason: errorMessage(error) };
    }
    try {
      return { settings: validateSettings(JSON.parse(text)), unusableText: null, reason: '' };
    } catch (error) {
      return { settings: null, unusableText: text, reason: errorMessage(error) };
    }
  }

  private async readBytesAsText(file: string): Promise<string | null> {
    try {
      return new TextDecoder().decode(await host().fs.readFile(file));
    } catch {
      return null;
    }
  }

  // The unusable file stays beside the new one, under a name of its own.
  private async setAside(file: string, text: string, reason: string): Promise<void> {
    const { path, fs } = host();
    const kept = await path.join(
      await path.appConfigDir(),
      `config.unusable-${timestampForFileName(new Date())}.json`,
    );
    try {
      await fs.writeTextFile(kept, text);
      logError(`${file} cannot be used (${reason}); it is kept as ${kept} and the settings start afresh`);
    } catch (error) {
      logError(`${file} cannot be used (${reason}) and could not be kept aside: ${errorMessage(error)}`);
    }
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

  // A value that the file itself holds is used as read; otherwise the credential
  // store's entry fills the place.
  private async fillSecrets(settings: Settings): Promise<void> {
    const fills: Promise<void>[] = [];
    if (!isPresent(settings.openAiKey)) {
      fills.push(this.readSecret(OPENAI_KEY_SECRET).then((key) => void (key !== null && (settings.openAiKey = key))));
    }
    if (!isPresent(settings.compatibleKey)) {
      fills.push(
        this.readSecret(COMPATIBLE_KEY_SECRET).then((key) => void (key !== null && (settings.compatibleKey = key))),
      );
    }
    for (const connection of settings.databases) {
      if (isPresent(connection.password)) continue;
      fills.push(
        this.readSecret(passwordSecretName(connection.id)).then(
          (password) => void (password !== null && (connection.password = password)),
        ),
      );
    }
    await Promise.all(fills);
  }

  private async readSecret(name: string): Promise<string | null> {
    try {
      const secret = await host().secrets.get(name);
      this.storedSecrets.set(name, secret);
      return isPresent(secret) ? secret : null;
    } catch (error) {
      this.warnSecretsUnavailable(error);
      return null;
    }
  }

  private warnSecretsUnavailable(error: unknown): void {
    if (this.warnedAboutSecrets) return;
    this.warnedAboutSecrets = true;
    logError(`The credential store cannot be used (${errorMessage(error)}): secrets stay in memory for this run and are not saved`);
  }

  private async write(settings: Settings): Promise<void> {
    const { path, fs } = host();
    const dir = await path.appConfigDir();
    if (!(await fs.exists(dir))) await fs.mkdir(dir);
    const text = serializeSettings(settings);
    const secrets = secretsOf(settings);
    const storeError = await this.storeSecrets(secrets);
    await fs.writeTextFile(await path.join(dir, 'config.json'), text);
    await this.removeGoneSecrets(secrets);
    if (storeError !== null) throw new Error(`the secrets were not saved: ${errorMessage(storeError)}`);
  }

  private async storeSecrets(secrets: Map<string, string>): Promise<unknown> {
    let failure: unknown = null;
    for (const [name, secret] of secrets) {
      if (this.storedSecrets.get(name) === secret) continue;
      try {
        await host().secrets.set(name, secret);
        this.storedSecrets.set(name, secret);
      } catch (error) {
        this.warnSecretsUnavailable(error);
        failure ??= error;
      }
    }
    return failure;
  }

  private async removeGoneSecrets(secrets: Map<string, string>): Promise<void> {
    for (const [name, stored] of [...this.storedSecrets]) {
      if (stored === null || secrets.has(name)) continue;
      try {
        await host().secrets.remove(name);
        this.storedSecrets.set(name, null);
      } catch (error) {
        this.warnSecretsUnavailable(error);
      }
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

// --- the store that owns the document ---

export interface SetOptions {
  persist?: boolean;
}

type Watchers = Record<SettingsKey, Map<number, () => void>>;

export class ConfigManager {
  readonly config: Settings;
  readonly watchers: Watchers;
  private nextToken = 0;

  constructor(config: Settings) {
    this.config = config;
    this.watchers = Object.fromEntries(settingsKeys.map((key) => [key, new Map()])) as Watchers;
  }

  get<K extends SettingsKey>(key: K): Settings[K] {
    return this.config[key];
  }

  // Watchers are told on every set, also of an unchanged value.
  async set<K extends SettingsKey>(key: K, value: Settings[K], options: SetOptions = {}): Promise<void> {
    this.config[key] = value;
    for (const watcher of [...this.watchersOf(key).values()]) watcher();
    if (options.persist ?? true) await this.persist(key);
  }

  async persist(key: SettingsKey): Promise<void> {
    logLine(`Persisting ${key}`);
    await saveConfig(this.config);
  }

  // Registers a watcher under a new token; the returned function removes it.
  watch(key: SettingsKey, watcher: () => void): () => void {
    const token = this.nextToken++;
    const watchers = this.watchersOf(key);
    watchers.set(token, watcher);
    return () => void watchers.delete(token);
  }

  private watchersOf(key: SettingsKey): Map<number, () => void> {
    const watchers = this.watchers[key];
    if (!watchers) throw new Error(`unknown settings key ${String(key)}`);
    return watchers;
  }
}

// The one instance, registered at start.
export let configManager: ConfigManager;

// A view's change: it shows at once, and a failed write is logged, not thrown,
// because the action that made it does not wait for the file.
export function saveSetting<K extends SettingsKey>(key: K, value: Settings[K]): void {
  configManager.set(key, value).catch((error: unknown) => logError(`${key} could not be saved: ${errorMessage(error)}`));
}

export function installConfigManager(manager: ConfigManager): ConfigManager {
  configManager = manager;
  return manager;
}

// --- single texts of the key-value store ---

export interface LocalValue {
  get(): Promise<string | null>;
  set(value: string): Promise<void>;
}

export function localValue(key: string): LocalValue {
  return {
    get: () => host().store.get(key),
    set: (value: string) => host().store.set(key, value),
  };
}
