// The store that owns the settings document for the life of the window: views
// read and watch it, and every change is saved. Free of any view framework;
// `useConfig` (core/hooks.ts) is the screens' way in.
import { errorMessage, logError, logLine } from '../common/log';
import { settingsKeys, type Settings, type SettingsKey } from './document';
import { saveFailure } from './saveFailure';
import { saveConfig, settingsStorage } from './storage';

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

  // Saves this key's value; the file keeps the other keys as last saved.
  async persist(key: SettingsKey): Promise<void> {
    logLine(`Persisting ${key}`);
    await saveConfig(this.config, [key]);
  }

  // Values that changed without a set (secrets read after the start, a
  // restored document): their watchers are told.
  tell(keys: readonly SettingsKey[]): void {
    for (const key of keys) for (const watcher of [...this.watchersOf(key).values()]) watcher();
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
  configManager.set(key, value).then(
    () => saveFailure.saved(key),
    (error: unknown) => {
      logError(`${key} could not be saved: ${errorMessage(error)}`);
      saveFailure.report(key, error);
    },
  );
}

type TypedKey = 'queryInputValue' | 'questionInputValue';

// Text typed into the workspace's boxes is saved once the typing pauses this
// long, and at once by flushTypedText when the window is about to close.
export const TYPED_TEXT_SAVE_DELAY_MS = 500;
let typedTimer: ReturnType<typeof setTimeout> | null = null;
const typedKeys = new Set<TypedKey>();

export function saveTypedText(key: TypedKey, text: string): void {
  if (configManager.get(key) === text) return;
  void configManager.set(key, text, { persist: false });
  typedKeys.add(key);
  if (typedTimer !== null) clearTimeout(typedTimer);
  typedTimer = setTimeout(() => void flushTypedText(), TYPED_TEXT_SAVE_DELAY_MS);
}

// Saves the typed text not saved yet; completes once it is written (or could not be).
export async function flushTypedText(): Promise<void> {
  if (typedTimer !== null) clearTimeout(typedTimer);
  typedTimer = null;
  const keys = [...typedKeys];
  typedKeys.clear();
  if (keys.length === 0) return;
  logLine(`Persisting ${keys.join(', ')}`);
  try {
    await saveConfig(configManager.config, keys);
    for (const key of keys) saveFailure.saved(key);
  } catch (error) {
    logError(`${keys.join(', ')} could not be saved: ${errorMessage(error)}`);
    for (const key of keys) saveFailure.report(key, error);
  }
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
  settingsStorage().onDocumentChanged((keys) => manager.tell(keys));
  return manager;
}
