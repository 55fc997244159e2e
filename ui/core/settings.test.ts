import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from './host';
import {
  ConfigManager,
  defaultSettings,
  legacyKeys,
  loadConfig,
  localValue,
  passwordSecretName,
  resetSettingsStorage,
  saveConfig,
  serializeSettings,
  validateSettings,
  type DatabaseConnection,
  type Settings,
} from './settings';
import { shell } from './shell';
import { CONFIG_DIR, MemoryHost } from './testing/memoryHost';

const CONFIG_FILE = `${CONFIG_DIR}/config.json`;

const shop: DatabaseConnection = {
  id: 'shop-1',
  label: 'Shop',
  host: 'localhost',
  port: 5432,
  user: 'root',
  password: 's3cret',
  database: 'shop',
  ssl: true,
};

let memory: MemoryHost;

beforeEach(() => {
  memory = new MemoryHost();
  setHost(memory);
  resetSettingsStorage();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  setHost(shell);
  vi.restoreAllMocks();
});

function writeConfig(document: unknown): void {
  memory.directories.add(CONFIG_DIR);
  memory.files.set(CONFIG_FILE, typeof document === 'string' ? document : JSON.stringify(document));
}

describe('validation', () => {
  it('fills absent keys with their defaults, in table order', () => {
    expect(Object.keys(validateSettings({}))).toEqual([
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
    ]);
    expect(defaultSettings()).toEqual({
      databases: [],
      autoFixQueries: true,
      lmStudioUrl: null,
      openAiKey: null,
      selectedModel: 'gpt-3.5-turbo-1106',
      activeDatabaseId: null,
      queryInputValue: '',
      questionInputValue: 'Which users signed up most recently?',
      selectedProvider: null,
      compatibleUrl: null,
      compatibleKey: null,
    });
  });

  it('drops keys it does not know, at the top and in records, and orders record fields', () => {
    const settings = validateSettings({
      extra: 1,
      databases: [{ ssl: false, database: 'd', password: '', user: 'u', port: 1, host: 'h', id: 'x', colour: 'red' }],
    });
    expect(settings).not.toHaveProperty('extra');
    expect(Object.keys(settings.databases[0] ?? {})).toEqual(['id', 'host', 'port', 'user', 'password', 'database', 'ssl']);
  });

  it.each([
    ['a document that is not an object', []],
    ['selectedModel null', { selectedModel: null }],
    ['autoFixQueries as text', { autoFixQueries: 'true' }],
    ['databases not a list', { databases: {} }],
    ['port as text', { databases: [{ ...shop, port: '5432' }] }],
    ['a connection without its database', { databases: [{ id: 'a', host: 'h', port: 1, user: 'u', password: '' }] }],
    ['an optional field given as null', { databases: [{ ...shop, label: null }] }],
    ['openAiKey as a number', { openAiKey: 42 }],
  ])('refuses %s as a whole', (_case, document) => {
    expect(() => validateSettings(document)).toThrow(/invalid settings/);
  });
});

describe('config.json text', () => {
  it('is two-space JSON in key order, without secrets or a final line break', () => {
    const text = serializeSettings({ ...defaultSettings(), openAiKey: 'sk-abc', databases: [shop] });
    expect(text.endsWith('\n')).toBe(false);
    expect(text).not.toContain('sk-abc');
    expect(text).not.toContain('s3cret');
    expect(text).toBe(
      [
        '{',
        '  "databases": [',
        '    {',
        '      "id": "shop-1",',
        '      "label": "Shop",',
        '      "host": "localhost",',
        '      "port": 5432,',
        '      "user": "root",',
        '      "password": "",',
        '      "database": "shop",',
        '      "ssl": true',
        '    }',
        '  ],',
        '  "autoFixQueries": true,',
        '  "lmStudioUrl": null,',
        '  "openAiKey": null,',
        '  "selectedModel": "gpt-3.5-turbo-1106",',
        '  "activeDatabaseId": null,',
        '  "queryInputValue": "",',
        '  "questionInputValue": "Which users signed up most recently?",',
        '  "selectedProvider": null,',
        '  "compatibleUrl": null,',
        '  "compatibleKey": null',
        '}',
      ].join('\n'),
    );
  });

  it('writes an empty list as []', () => {
    expect(serializeSettings(defaultSettings())).toContain('"databases": [],');
  });
});

describe('loading', () => {
  it('first start without anything: the defaults, saved at once', async () => {
    const settings = await loadConfig();
    expect(settings).toEqual(defaultSettings());
    expect(memory.configFile()).toBe(serializeSettings(defaultSettings()));
  });

  it('a usable file is taken as it is and the legacy keys stay untouched', async () => {
    writeConfig({ ...defaultSettings(), autoFixQueries: false, extra: true });
    memory.storeValues.set('selected-model', 'gpt-4');
    const settings = await loadConfig();
    expect(settings.autoFixQueries).toBe(false);
    expect(settings.selectedModel).toBe('gpt-3.5-turbo-1106');
    expect(memory.storeValues.get('selected-model')).toBe('gpt-4');
  });

  it('a file without autoFixQueries loads with it on', async () => {
    writeConfig({ selectedModel: 'gpt-4' });
    expect((await loadConfig()).autoFixQueries).toBe(true);
  });

  it('migrates the legacy values, and removes them only once config.json is written', async () => {
    memory.storeValues.set('open-ai-key', '"sk-"quoted""');
    memory.storeValues.set('lm-studio-config', '"http://localhost:1234"');
    memory.storeValues.set('selected-model', '"gpt-4"');
    memory.storeValues.set('active-database', '"shop-1"');
    memory.storeValues.set('auto-fix-queries', '"false"');
    memory.storeValues.set('databases', JSON.stringify([{ ...shop, label: 'Say "hi"' }]));
    memory.storeValues.set('enable-analytics', 'true');
    const removedBeforeWrite: string[] = [];
    const remove = memory.store.remove;
    memory.store.remove = (key: string) => {
      if (memory.configFile() === undefined) removedBeforeWrite.push(key);
      return remove(key);
    };

    const settings = await loadConfig();

    expect(settings).toMatchObject({
      openAiKey: 'sk-quoted',
      lmStudioUrl: 'http://localhost:1234',
      selectedModel: 'gpt-4',
      activeDatabaseId: 'shop-1',
      autoFixQueries: false,
      databases: [{ ...shop, label: 'Say "hi"' }],
    });
    expect(removedBeforeWrite).toEqual([]);
    for (const key of legacyKeys) expect(memory.storeValues.has(key)).toBe(false);
    expect(memory.storeValues.get('enable-analytics')).toBe('true');
    expect(memory.secretValues.get('openai-api-key')).toBe('sk-quoted');
    expect(memory.secretValues.get(passwordSecretName('shop-1'))).toBe('s3cret');
  });

  it.each([
    ['"true"', true],
    ['true', true],
    ['false', false],
    ['yes', false],
    ['', true],
    ['""', true],
  ])('legacy auto-fix-queries %j gives %s', async (stored, expected) => {
    memory.storeValues.set('auto-fix-queries', stored);
    expect((await loadConfig()).autoFixQueries).toBe(expected);
  });

  it.each([
    ['legacy databases that are not JSON', 'databases', '[{'],
    ['a legacy document that does not validate', 'databases', '[{"id": 1}]'],
  ])('%s: the defaults, and the legacy keys are kept', async (_case, key, value) => {
    memory.storeValues.set(key, value);
    memory.storeValues.set('selected-model', 'gpt-4');
    expect(await loadConfig()).toEqual(defaultSettings());
    expect(memory.configFile()).toBe(serializeSettings(defaultSettings()));
    expect(memory.storeValues.get(key)).toBe(value);
  });

  it.each([
    ['not JSON', '{"databases": ['],
    ['failing validation', JSON.stringify({ selectedModel: null })],
  ])('an unusable file (%s) is kept beside the fallback', async (_case, text) => {
    writeConfig(text);
    memory.storeValues.set('selected-model', 'gpt-4');
    const settings = await loadConfig();
    expect(settings.selectedModel).toBe('gpt-4');
    const kept = [...memory.files].filter(([path]) => path.startsWith(`${CONFIG_DIR}/config.unusable-`));
    expect(kept).toHaveLength(1);
    expect(kept[0]?.[1]).toBe(text);
    expect(memory.configFile()).toBe(serializeSettings(settings));
  });

  it('a failed save while loading still gives a document and keeps the legacy keys', async () => {
    memory.failWrites = true;
    memory.directories.add(CONFIG_DIR);
    memory.storeValues.set('selected-model', 'gpt-4');
    expect((await loadConfig()).selectedModel).toBe('gpt-4');
    expect(memory.storeValues.get('selected-model')).toBe('gpt-4');
  });

  it('creates the config directory when it is missing', async () => {
    await loadConfig();
    expect(memory.directories.has(CONFIG_DIR)).toBe(true);
  });
});

describe('secrets at rest', () => {
  async function startedManager(): Promise<ConfigManager> {
    return new ConfigManager(await loadConfig());
  }

  it('live in the credential store, and the next start has them again', async () => {
    const manager = await startedManager();
    await manager.set('openAiKey', 'sk-live');
    await manager.set('databases', [shop, { ...shop, id: 'nopass', password: '' }]);
    expect(memory.configFile()).not.toContain('sk-live');
    expect(memory.configFile()).not.toContain('s3cret');
    expect(memory.secretValues).toEqual(
      new Map([
        ['openai-api-key', 'sk-live'],
        [passwordSecretName('shop-1'), 's3cret'],
      ]),
    );

    resetSettingsStorage();
    const again = await loadConfig();
    expect(again.openAiKey).toBe('sk-live');
    expect(again.databases.map((connection) => connection.password)).toEqual(['s3cret', '']);
  });

  it("the compatible server's key too; its address stays in the file", async () => {
    const manager = await startedManager();
    await manager.set('compatibleUrl', 'https://openrouter.ai/api/v1');
    await manager.set('compatibleKey', 'sk-or-live');
    expect(memory.configFile()).not.toContain('sk-or-live');
    expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({
      compatibleUrl: 'https://openrouter.ai/api/v1',
      compatibleKey: null,
    });
    expect(memory.secretValues.get('compatible-api-key')).toBe('sk-or-live');

    resetSettingsStorage();
    expect((await loadConfig()).compatibleKey).toBe('sk-or-live');
  });

  it('a file of the earlier version loads with its selection and LM Studio address', async () => {
    writeConfig({
      databases: [],
      autoFixQueries: true,
      lmStudioUrl: 'http://localhost:1234',
      openAiKey: null,
      selectedModel: 'gpt-4',
      activeDatabaseId: null,
      queryInputValue: '',
      questionInputValue: 'q',
    });
    memory.secretValues.set('openai-api-key', 'sk-old');
    const settings = await loadConfig();
    expect(settings).toMatchObject({
      selectedModel: 'gpt-4',
      selectedProvider: null,
      openAiKey: 'sk-old',
      lmStudioUrl: 'http://localhost:1234',
      compatibleUrl: null,
    });
  });

  it('entries of secrets that are gone are removed', async () => {
    const manager = await startedManager();
    await manager.set('openAiKey', 'sk-live');
    await manager.set('databases', [shop, { ...shop, id: 'other', password: 'pw2' }]);
    await manager.set('openAiKey', '');
    await manager.set('databases', [{ ...shop, password: '' }]);
    expect(memory.secretValues.size).toBe(0);

    await manager.set('databases', [shop, { ...shop, id: 'other', password: 'pw2' }]);
    await manager.set('openAiKey', 'sk-again');
    await manager.set('databases', [shop]);
    await manager.set('openAiKey', null);
    expect([...memory.secretValues.keys()]).toEqual([passwordSecretName('shop-1')]);
  });

  it('a plain value in a hand-edited file is used and moves into the store with the next save', async () => {
    memory.secretValues.set('openai-api-key', 'sk-old');
    writeConfig({ openAiKey: 'sk-hand', databases: [shop] });
    const manager = await startedManager();
    expect(manager.get('openAiKey')).toBe('sk-hand');
    expect(manager.get('databases')[0]?.password).toBe('s3cret');
    await manager.set('queryInputValue', 'select 1');
    expect(memory.configFile()).not.toContain('sk-hand');
    expect(memory.configFile()).not.toContain('s3cret');
    expect(memory.secretValues.get('openai-api-key')).toBe('sk-hand');
    expect(memory.secretValues.get(passwordSecretName('shop-1'))).toBe('s3cret');
  });

  it('an unavailable store keeps secrets in memory, never in the file, and removes nothing it never saw', async () => {
    memory.secretValues.set(passwordSecretName('shop-1'), 's3cret');
    writeConfig({ databases: [{ ...shop, password: '' }] });
    memory.secretsUnavailable = true;
    const manager = await startedManager();
    expect(manager.get('databases')[0]?.password).toBe('');

    await expect(manager.set('openAiKey', 'sk-memory')).rejects.toThrow(/secrets were not saved/);
    expect(manager.get('openAiKey')).toBe('sk-memory');
    expect(memory.configFile()).not.toContain('sk-memory');
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining('secrets stay in memory for this run'));

    memory.secretsUnavailable = false;
    await manager.set('queryInputValue', 'select 2');
    expect(memory.secretValues.get(passwordSecretName('shop-1'))).toBe('s3cret');
    expect(memory.secretValues.get('openai-api-key')).toBe('sk-memory');
  });
});

describe('ConfigManager', () => {
  it('tells the watchers of a key in registration order, also of an unchanged value, and saves every time', async () => {
    const manager = new ConfigManager(defaultSettings());
    const calls: string[] = [];
    manager.watch('selectedModel', () => calls.push('first'));
    const stopSecond = manager.watch('selectedModel', () => calls.push('second'));
    manager.watch('selectedModel', () => calls.push('third'));
    manager.watch('openAiKey', () => calls.push('other key'));

    await manager.set('selectedModel', 'gpt-3.5-turbo-1106');
    expect(calls).toEqual(['first', 'second', 'third']);
    expect(memory.configFile()).toBe(serializeSettings(defaultSettings()));
    expect(console.log).toHaveBeenCalledWith('Persisting selectedModel');

    stopSecond();
    calls.length = 0;
    memory.files.clear();
    await manager.set('selectedModel', 'gpt-4');
    expect(calls).toEqual(['first', 'third']);
    expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({ selectedModel: 'gpt-4' });
  });

  it('set without persist only changes memory', async () => {
    const manager = new ConfigManager(defaultSettings());
    await manager.set('queryInputValue', 'select 1', { persist: false });
    expect(manager.get('queryInputValue')).toBe('select 1');
    expect(memory.configFile()).toBeUndefined();
  });

  it('a failed save keeps the value in memory and reports the failure to the caller', async () => {
    const manager = new ConfigManager(defaultSettings());
    memory.failWrites = true;
    const seen: string[] = [];
    manager.watch('queryInputValue', () => seen.push(manager.get('queryInputValue')));
    await expect(manager.set('queryInputValue', 'select 1')).rejects.toThrow('disk full');
    expect(manager.get('queryInputValue')).toBe('select 1');
    expect(seen).toEqual(['select 1']);
  });

  it('overlapping saves end with the latest document in the file', async () => {
    const manager = new ConfigManager(defaultSettings());
    let releaseFirst: () => void = () => {};
    const write = memory.fs.writeTextFile;
    let writes = 0;
    memory.fs.writeTextFile = async (path: string, contents: string) => {
      writes += 1;
      if (writes === 1) await new Promise<void>((resolve) => (releaseFirst = resolve));
      return write(path, contents);
    };
    const saves = [manager.set('queryInputValue', 'a')];
    await vi.waitFor(() => expect(writes).toBe(1));
    // These wait for the first write and then share one write of the latest document.
    for (const value of ['b', 'c', 'd']) saves.push(manager.set('queryInputValue', value));
    releaseFirst();
    await Promise.all(saves);
    expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({ queryInputValue: 'd' });
    expect(writes).toBe(2);
  });

  it('refuses a key it does not know', async () => {
    const manager = new ConfigManager(defaultSettings());
    expect(() => manager.watch('colour' as keyof Settings, () => {})).toThrow(/unknown settings key/);
  });
});

describe('saveConfig', () => {
  it('completes once the file holds the document', async () => {
    await saveConfig({ ...defaultSettings(), selectedModel: 'gpt-4' });
    expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({ selectedModel: 'gpt-4' });
  });
});

describe('localValue', () => {
  it('reads null for an absent key and stores texts', async () => {
    const flag = localValue('enable-analytics');
    expect(await flag.get()).toBeNull();
    await flag.set('false');
    expect(await flag.get()).toBe('false');
    expect(memory.storeValues.get('enable-analytics')).toBe('false');
  });
});
