// The settings document: its shape, validation, the legacy migration, and the
// `ConfigManager` that owns it for the life of the window. Free of any view
// framework; `useConfig` (useConfig.ts) is the screens' way in.
import { z } from 'zod';

import { host } from '../bridge/host';
import { errorMessage, logError, logLine } from '../common/log';
import { saveFailure, SecretsNotSavedError } from './saveFailure';

export interface DatabaseConnection {
  id: string;
  label?: string;
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  ssl?: boolean;
  // With ssl: how far the server is checked; absent is "require".
  sslMode?: SslMode;
  // With verify-full: the CA file; absent leaves libpq's default (~/.postgresql/root.crt).
  sslRootCert?: string;
  // Absent (a new connection, or one saved by an earlier version): read-only.
  allowChanges?: boolean;
}

export type SslMode = 'require' | 'verify-full';

export interface Settings {
  databases: DatabaseConnection[];
  autoFixQueries: boolean;
  lmStudioUrl: string | null;
  openAiKey: string | null;
  selectedModel: string;
  activeDatabaseId: string | null;
  queryInputValue: string;
  questionInputValue: string;
  // Where the worker stops reading a result: rows, and megabytes of values.
  resultRowLimit: number;
  resultSizeLimitMb: number;
  // Which provider `selectedModel` belongs to; null in files of earlier versions,
  // where "lm-studio" meant LM Studio and anything else OpenAI.
  selectedProvider: string | null;
  // An OpenAI-compatible server: its base URL as it documents it, and its key if it wants one.
  compatibleUrl: string | null;
  compatibleKey: string | null;
  // Each provider's context window in tokens, for models whose list entry names none.
  openAiContextTokens: number;
  lmStudioContextTokens: number;
  compatibleContextTokens: number;
  // Per connection id: the tables ("schema.table") always sent to the model.
  pinnedTables: Record<string, string[]>;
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
  'resultRowLimit',
  'resultSizeLimitMb',
  'selectedProvider',
  'compatibleUrl',
  'compatibleKey',
  'openAiContextTokens',
  'lmStudioContextTokens',
  'compatibleContextTokens',
  'pinnedTables',
];

export const DEFAULT_ROW_LIMIT = 100_000;
export const DEFAULT_SIZE_LIMIT_MB = 256;
// OpenAI's chat models take 128,000 tokens and more; local servers load
// models with a few thousand unless told otherwise.
export const DEFAULT_CONTEXT_TOKENS = { openAi: 128_000, lmStudio: 4_096, compatible: 8_192 } as const;
export const MIN_CONTEXT_TOKENS = 1_024;

const connectionFields: readonly (keyof DatabaseConnection)[] = [
  'id',
  'label',
  'host',
  'port',
  'user',
  'password',
  'database',
  'ssl',
  'sslMode',
  'sslRootCert',
  'allowChanges',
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
  sslMode: z.enum(['require', 'verify-full']).optional(),
  sslRootCert: z.string().optional(),
  allowChanges: z.boolean().optional(),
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
  resultRowLimit: z.number().int().min(1).default(DEFAULT_ROW_LIMIT),
  resultSizeLimitMb: z.number().int().min(1).default(DEFAULT_SIZE_LIMIT_MB),
  selectedProvider: z.string().nullable().default(null),
  compatibleUrl: z.string().nullable().default(null),
  compatibleKey: z.string().nullable().default(null),
  openAiContextTokens: z.number().int().min(MIN_CONTEXT_TOKENS).default(DEFAULT_CONTEXT_TOKENS.openAi),
  lmStudioContextTokens: z.number().int().min(MIN_CONTEXT_TOKENS).default(DEFAULT_CONTEXT_TOKENS.lmStudio),
  compatibleContextTokens: z.number().int().min(MIN_CONTEXT_TOKENS).default(DEFAULT_CONTEXT_TOKENS.compatible),
  pinnedTables: z.record(z.array(z.string())).default({}),
});

// The whole document or nothing: no field is repaired on its own.
export function validateSettings(input: unknown): Settings {
  const result = settingsSchema.safeParse(input);
  if (!result.success) {
    const issue = result.error.issues[0];
    const where = issue && issue.path.length > 0 ? issue.path.join('.') : 'document';
    // zod's own message may quote the value, which may be a secret.
    const what =
      issue?.code === 'invalid_type'
        ? `expected ${issue.expected}, found ${issue.received}`
        : (issue?.code ?? 'not a settings document');
    throw new Error(`invalid settings at ${where}: ${what}`);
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
  if (databases !== null && databases !== '') {
    try {
      legacy['databases'] = JSON.parse(databases) as unknown;
    } catch {
      throw new Error(`the earlier "databases" value is not JSON at ${jsonErrorPlace(databases)}`);
    }
  }
  return legacy;
}

// --- config.json and the credential store ---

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

// Where config.json stops being JSON, as "line L, column C", never the text
// there: a hand-edited file may hold a secret at that very place.
export function jsonErrorPlace(text: string): string {
  let at = 0;
  const fail = (): never => {
    throw at;
  };
  const space = () => {
    while (at < text.length && ' \t\n\r'.includes(text.charAt(at))) at += 1;
  };
  const literal = (word: string) => {
    for (const character of word) {
      if (text.charAt(at) !== character) fail();
      at += 1;
    }
  };
  const string = () => {
    at += 1;
    for (;;) {
      if (at >= text.length) fail();
      const character = text.charAt(at);
      if (character === '"') return void (at += 1);
      if (character < ' ') fail();
      if (character === '\\') {
        at += 1;
        const escape = text.charAt(at);
        if (escape === 'u') {
          for (let digit = 1; digit <= 4; digit += 1) {
            if (!/[0-9a-fA-F]/.test(text.charAt(at + digit))) {
              at += digit;
              fail();
            }
          }
          at += 4;
        } else if (!'"\\/bfnrt'.includes(escape) || escape === '') fail();
      }
      at += 1;
    }
  };
  const number = () => {
    const pattern = /-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;
    pattern.lastIndex = at;
    const match = pattern.exec(text);
    if (!match) fail();
    at += (match as RegExpExecArray)[0].length;
  };
  const value = (): void => {
    space();
    const character = text.charAt(at);
    if (character === '{') return members('}', true);
    if (character === '[') return members(']', false);
    if (character === '"') return string();
    if (character === 't') return literal('true');
    if (character === 'f') return literal('false');
    if (character === 'n') return literal('null');
    if (character === '-' || (character >= '0' && character <= '9')) return number();
    fail();
  };
  const members = (close: string, named: boolean) => {
    at += 1;
    space();
    if (text.charAt(at) === close) return void (at += 1);
    for (;;) {
      if (named) {
        space();
        if (text.charAt(at) !== '"') fail();
        string();
        space();
        if (text.charAt(at) !== ':') fail();
        at += 1;
      }
      value();
      space();
      if (text.charAt(at) === close) return void (at += 1);
      if (text.charAt(at) !== ',') fail();
      at += 1;
    }
  };
  try {
    value();
    space();
    if (at < text.length) fail();
    return 'nowhere';
  } catch (place) {
    // Nesting too deep for this walk: JSON.parse may go deeper.
    if (typeof place !== 'number') return 'a place too deeply nested to tell';
    const before = text.slice(0, place).split('\n');
    return `line ${before.length}, column ${(before.at(-1)?.length ?? 0) + 1}`;
  }
}

// A value in a secret's place: quoted (perhaps left open) or bare up to the end
// of the entry. Matched on text that need not be JSON.
const secretField = /(?<![\w$])(["']?)(openAiKey|compatibleKey|password)\1(\s*:\s*)("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?|[^\s,}\]](?:[^,}\]\n]*[^\s,}\]])?)/gi;

function secretValueOf(written: string): string {
  if (written.startsWith('"')) {
    try {
      return JSON.parse(written) as string;
    } catch {
      return written.slice(1).replace(/"$/, '');
    }
  }
  if (written.startsWith("'")) return written.slice(1).replace(/'$/, '');
  const bare = written.trimEnd();
  return bare === 'null' ? '' : bare;
}

// The text of an unusable config.json with every value in a secret's place
// replaced by "", and those values in order of appearance.
export function withoutSecrets(text: string): { text: string; secrets: string[] } {
  const secrets: string[] = [];
  const cleaned = text.replace(secretField, (whole, quote: string, key: string, colon: string, written: string) => {
    const secret = secretValueOf(written);
    if (secret === '') return whole;
    secrets.push(secret);
    return `${quote}${key}${quote}${colon}""`;
  });
  return { text: cleaned, secrets };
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

// A view's change: it shows at once, and a failed write is logged and told to
// the user, not thrown, because the action that made it does not wait for the file.
export function saveSetting<K extends SettingsKey>(key: K, value: Settings[K]): void {
  configManager.set(key, value).catch((error: unknown) => {
    logError(`${key} could not be saved: ${errorMessage(error)}`);
    saveFailure.report(key, error);
  });
}

// The tables pinned for a connection ("schema.table"), and a change of them.
export function pinnedTables(connectionId: string | null): string[] {
  return connectionId === null ? [] : (configManager.get('pinnedTables')[connectionId] ?? []);
}

export function setPinned(connectionId: string, table: string, pinned: boolean): void {
  const all = configManager.get('pinnedTables');
  const own = (all[connectionId] ?? []).filter((name) => name !== table);
  if (pinned) own.push(table);
  const next = { ...all };
  if (own.length > 0) next[connectionId] = own.sort();
  else delete next[connectionId];
  saveSetting('pinnedTables', next);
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
