import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { saveFailure } from './saveFailure';
import { ConfigManager, installConfigManager, saveSetting } from './configManager';
import { type DatabaseConnection, defaultSettings, serializeSettings, type Settings, validateSettings } from './document';
import { legacyKeys } from './legacy';
import { localValue } from './localValue';
import { passwordSecretName } from './secrets';
import { loadConfig, resetSettingsStorage, saveConfig, textDigest, unsavedSettingsReason } from './storage';
import { jsonErrorPlace, withoutSecrets } from './unusableConfig';
import { shell } from '../bridge/shell';
import { CONFIG_DIR, MemoryHost } from '../testing/memoryHost';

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
      'resultRowLimit',
      'resultSizeLimitMb',
      'selectedProvider',
      'compatibleUrl',
      'compatibleKey',
      'openAiContextTokens',
      'lmStudioContextTokens',
      'compatibleContextTokens',
      'pinnedTables',
      'connectTimeoutSeconds',
      'repairRounds',
    ]);
    expect(defaultSettings()).toEqual({
      databases: [],
      autoFixQueries: true,
      lmStudioUrl: null,
      openAiKey: null,
      selectedModel: '',
      activeDatabaseId: null,
      queryInputValue: '',
      questionInputValue: 'Which users signed up most recently?',
      resultRowLimit: 100_000,
      resultSizeLimitMb: 64,
      selectedProvider: null,
      compatibleUrl: null,
      compatibleKey: null,
      openAiContextTokens: 128_000,
      lmStudioContextTokens: 4_096,
      compatibleContextTokens: 8_192,
      pinnedTables: {},
      connectTimeoutSeconds: 10,
      repairRounds: 2,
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

  it.each<[string, Partial<Settings>, Partial<Settings>]>([
    ['limits within the range', { resultRowLimit: 1, resultSizeLimitMb: 1_000_000 }, { resultRowLimit: 1, resultSizeLimitMb: 1_000_000 }],
    [
      'limits an earlier version stored past the largest: the largest',
      { resultRowLimit: 1e21, resultSizeLimitMb: 999_999_999_999_999 },
      { resultRowLimit: 1_000_000_000, resultSizeLimitMb: 1_000_000 },
    ],
  ])('reads %s', (_case, document, expected) => {
    expect(validateSettings(document)).toMatchObject(expected);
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
    ['a row limit of zero', { resultRowLimit: 0 }],
    ['a size limit with a fraction', { resultSizeLimitMb: 1.5 }],
    ['a context window too small to hold a prompt', { lmStudioContextTokens: 100 }],
    ['pins that are not a list of names', { pinnedTables: { shop: 'public.orders' } }],
    ['a connect timeout below what libpq waits', { connectTimeoutSeconds: 1 }],
    ['a connect timeout past an hour', { connectTimeoutSeconds: 3601 }],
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
        '  "selectedModel": "",',
        '  "activeDatabaseId": null,',
        '  "queryInputValue": "",',
        '  "questionInputValue": "Which users signed up most recently?",',
        '  "resultRowLimit": 100000,',
        '  "resultSizeLimitMb": 64,',
        '  "selectedProvider": null,',
        '  "compatibleUrl": null,',
        '  "compatibleKey": null,',
        '  "openAiContextTokens": 128000,',
        '  "lmStudioContextTokens": 4096,',
        '  "compatibleContextTokens": 8192,',
        '  "pinnedTables": {},',
        '  "connectTimeoutSeconds": 10,',
        '  "repairRounds": 2',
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
    // An earlier version wrote its default model into every file: it stays the pick.
    writeConfig({ ...defaultSettings(), selectedModel: 'gpt-3.5-turbo-1106', autoFixQueries: false, extra: true });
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

describe('failures meet a restart', () => {
  const before: Settings = { ...defaultSettings(), openAiKey: 'sk-old', databases: [{ ...shop, host: 'old-host', password: 'pw-old' }] };
  const moved: DatabaseConnection = { ...shop, host: 'new-host', password: 'pw-new' };
  const beforeText = serializeSettings(before);
  const beforeStore = new Map([
    ['openai-api-key', 'sk-old'],
    [passwordSecretName('shop-1'), 'pw-old'],
  ]);

  // A run that saved `before` in full, ended, and the next start that loaded it.
  async function startedFromBefore(): Promise<ConfigManager> {
    await saveConfig(structuredClone(before));
    resetSettingsStorage();
    return new ConfigManager(await loadConfig());
  }

  async function nextStart(): Promise<Settings> {
    resetSettingsStorage();
    return loadConfig();
  }

  function documentEntries(): Map<string, string> {
    return new Map([...memory.secretValues].filter(([name]) => !name.startsWith('pending:')));
  }

  it.each([
    {
      failure: 'the store refuses to store',
      arrange: () => void (memory.refuseSecretSet = true),
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: /secrets were not saved/,
      file: beforeText,
      store: beforeStore,
      next: before,
    },
    {
      failure: 'the store refuses to remove',
      arrange: () => void (memory.refuseSecretRemove = true),
      change: (manager: ConfigManager) => manager.set('openAiKey', null),
      error: /did not take the change of openai-api-key.*tried again with the next save/,
      file: beforeText,
      store: beforeStore,
      next: { ...before, openAiKey: null },
    },
    {
      failure: 'the file write fails',
      arrange: () => void (memory.failWrites = true),
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: /disk full/,
      file: beforeText,
      store: beforeStore,
      next: before,
    },
    {
      failure: 'the store and the file write both fail',
      arrange: () => {
        memory.secretsUnavailable = true;
        memory.failWrites = true;
      },
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: /secrets were not saved/,
      file: beforeText,
      store: beforeStore,
      next: before,
    },
    {
      failure: 'the store stops taking secrets once the file is written',
      arrange: () => {
        const set = memory.secrets.set;
        memory.secrets.set = (name, secret) =>
          name.startsWith('pending:') ? set(name, secret) : Promise.reject(new Error('the keyring went away'));
      },
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: /keyring went away/,
      file: serializeSettings({ ...before, databases: [moved] }),
      store: beforeStore,
      next: { ...before, databases: [moved] },
    },
  ])('$failure: the file, the store and the next start agree', async ({ arrange, change, error, file, store, next }) => {
    const manager = await startedFromBefore();
    const storeSecret = memory.secrets.set;
    arrange();
    await expect(change(manager)).rejects.toThrow(error);
    expect(memory.configFile()).toBe(file);
    expect(documentEntries()).toEqual(store);

    memory.secrets.set = storeSecret;
    memory.refuseSecretSet = memory.refuseSecretRemove = memory.secretsUnavailable = memory.failWrites = false;
    const again = await nextStart();
    expect(again).toEqual(next);
    // The start put what it found in place; the store holds the document's secrets and nothing else.
    const expected = new Map([...secretsOfDocument(next)]);
    expect(new Map(memory.secretValues)).toEqual(expected);
  });

  it('a refused removal is tried again with the next save of the same run', async () => {
    const manager = await startedFromBefore();
    memory.refuseSecretRemove = true;
    await expect(manager.set('openAiKey', null)).rejects.toThrow(/tried again/);
    memory.refuseSecretRemove = false;
    await manager.set('queryInputValue', 'select 1');
    expect(memory.secretValues.has('openai-api-key')).toBe(false);
    expect([...memory.secretValues.keys()]).toEqual([passwordSecretName('shop-1')]);
  });

  it('a config.json written earlier loads as it is and is not written again at start', async () => {
    memory.directories.add(CONFIG_DIR);
    memory.files.set(CONFIG_FILE, beforeText);
    for (const [name, secret] of beforeStore) memory.secretValues.set(name, secret);
    const writes: string[] = [];
    const write = memory.fs.writeTextFile;
    memory.fs.writeTextFile = (path, contents) => (writes.push(path), write(path, contents));
    expect(await loadConfig()).toEqual(before);
    expect(writes).toEqual([]);
    expect(memory.secretValues).toEqual(beforeStore);
  });

  it('an unreadable file is left untouched: defaults in memory, nothing saved, and the reason given', async () => {
    writeConfig(beforeText);
    memory.unreadable.add(CONFIG_FILE);
    for (const [name, secret] of beforeStore) memory.secretValues.set(name, secret);
    const manager = new ConfigManager(await loadConfig());
    expect(manager.config).toEqual(defaultSettings());
    expect(unsavedSettingsReason()).toMatch(/config\.json cannot be read \(permission denied.*left untouched/);
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining('left untouched'));

    await expect(manager.set('openAiKey', 'sk-typed')).rejects.toThrow(/cannot be read/);
    expect(memory.files).toEqual(new Map([[CONFIG_FILE, beforeText]]));
    expect(memory.secretValues).toEqual(beforeStore);

    memory.unreadable.clear();
    expect(await nextStart()).toEqual(before);
  });

  it('after falling back from an unusable file, no entry of it fills the new document', async () => {
    writeConfig('{"databases": [');
    for (const [name, secret] of beforeStore) memory.secretValues.set(name, secret);
    expect(await loadConfig()).toEqual(defaultSettings());
    expect(await nextStart()).toEqual(defaultSettings());
    const kept = [...memory.secretValues.keys()];
    expect(kept).toHaveLength(2);
    expect(kept.every((name) => /^kept:[0-9T-]+:(openai-api-key|database-password:shop-1)$/.test(name))).toBe(true);
    expect([...memory.secretValues.values()].sort()).toEqual(['pw-old', 'sk-old']);
  });

  it('without a credential store an unusable file stays where it is', async () => {
    writeConfig('{"databases": [');
    memory.secretsUnavailable = true;
    expect(await loadConfig()).toEqual(defaultSettings());
    expect(memory.files).toEqual(new Map([[CONFIG_FILE, '{"databases": [']]));
    expect(unsavedSettingsReason()).toMatch(/credential store cannot take its secrets/);
  });

  it('when the copy cannot be written the file stays where it is', async () => {
    writeConfig('{"databases": [');
    memory.failWrites = true;
    expect(await loadConfig()).toEqual(defaultSettings());
    memory.failWrites = false;
    expect(memory.files).toEqual(new Map([[CONFIG_FILE, '{"databases": [']]));
    expect(unsavedSettingsReason()).toMatch(/cannot be kept aside \(disk full\)/);
  });

  it('plain secrets of a kept copy move to the credential store, and no log line holds them', async () => {
    const handEdited = '{"openAiKey": "sk-plain\\u0021", "databases": [{"id": "x", "password": hunter2secret, "host": "h"}]}';
    writeConfig(handEdited);
    await loadConfig();
    const kept = [...memory.files].filter(([path]) => path.includes('config.unusable-'));
    expect(kept).toHaveLength(1);
    expect(kept[0]?.[1]).toBe('{"openAiKey": "", "databases": [{"id": "x", "password": "", "host": "h"}]}');
    expect([...memory.secretValues.values()]).toEqual(['sk-plain!', 'hunter2secret']);
    const logged = vi.mocked(console.error).mock.calls.flat().join('\n');
    expect(logged).toMatch(/not JSON at line 1, column 71.*holds no secrets/);
    expect(logged).not.toMatch(/sk-plain|hunter2/);
  });

  it('a malformed legacy value is logged by its place, never its text', async () => {
    memory.storeValues.set('databases', '[{"id": "a", "password": hunter2secret}]');
    await loadConfig();
    const logged = vi.mocked(console.error).mock.calls.flat().join('\n');
    expect(logged).toContain('not JSON at line 1, column 26');
    expect(logged).not.toContain('hunter2');
  });

  it('a document that does not validate is logged by the place and the expected type', async () => {
    writeConfig({ openAiKey: 12345678, databases: [] });
    await loadConfig();
    const logged = vi.mocked(console.error).mock.calls.flat().join('\n');
    expect(logged).toContain('invalid settings at openAiKey: expected string, found number');
    expect(logged).not.toContain('12345678');
  });

  it('entries of connections that are gone, and of saves whose file never came, are removed after a whole load', async () => {
    memory.secretValues.set(passwordSecretName('gone'), 'pw-gone');
    memory.secretValues.set('pending:0123456789abcdef', '{"openai-api-key":"sk-never"}');
    memory.secretValues.set('kept:2020-01-01T00-00-00:openai-api-key', 'sk-kept');
    memory.secretValues.set(passwordSecretName('shop-1'), 's3cret');
    writeConfig(serializeSettings({ ...defaultSettings(), databases: [shop] }));
    expect((await loadConfig()).databases[0]?.password).toBe('s3cret');
    expect([...memory.secretValues.keys()].sort()).toEqual([
      passwordSecretName('shop-1'),
      'kept:2020-01-01T00-00-00:openai-api-key',
    ]);
  });

  it('nothing is removed when the store could not be read at start', async () => {
    memory.secretValues.set(passwordSecretName('gone'), 'pw-gone');
    writeConfig(serializeSettings(defaultSettings()));
    const get = memory.secrets.get;
    memory.secrets.get = () => Promise.reject(new Error('locked'));
    await loadConfig();
    memory.secrets.get = get;
    expect(memory.secretValues.get(passwordSecretName('gone'))).toBe('pw-gone');
  });

  it('a pending entry is found by the text of the file it belongs to', async () => {
    const text = serializeSettings({ ...defaultSettings(), databases: [moved] });
    writeConfig(text);
    memory.secretValues.set(passwordSecretName('shop-1'), 'pw-old');
    memory.secretValues.set(`pending:${textDigest(text)}`, JSON.stringify({ [passwordSecretName('shop-1')]: 'pw-new' }));
    expect((await loadConfig()).databases[0]?.password).toBe('pw-new');
    expect(memory.secretValues).toEqual(new Map([[passwordSecretName('shop-1'), 'pw-new']]));
  });
});

function secretsOfDocument(settings: Settings): Map<string, string> {
  const secrets = new Map<string, string>();
  if (settings.openAiKey) secrets.set('openai-api-key', settings.openAiKey);
  for (const connection of settings.databases) {
    if (connection.password) secrets.set(passwordSecretName(connection.id), connection.password);
  }
  return secrets;
}

describe('texts that may hold secrets', () => {
  it.each([
    ['an unclosed list', '{"databases": [', 'line 1, column 16'],
    ['a bare word', '{\n  "password": hunter2\n}', 'line 2, column 15'],
    ['a trailing comma', '{"a": 1,}', 'line 1, column 9'],
    ['a bad escape', '{"a": "\\q"}', 'line 1, column 9'],
    ['text after the document', '{} x', 'line 1, column 4'],
    ['an empty text', '', 'line 1, column 1'],
    ['a number cut short', '{"port": 54.}', 'line 1, column 12'],
    ['a word that is almost a literal', '[nul]', 'line 1, column 5'],
  ])('JSON with %s fails at its place', (_case, text, place) => {
    expect(() => JSON.parse(text)).toThrow();
    expect(jsonErrorPlace(text)).toBe(place);
  });

  it.each([
    ['quoted values', '{"openAiKey": "sk-1", "password": "p,w"}', '{"openAiKey": "", "password": ""}', ['sk-1', 'p,w']],
    ['a value left open', '{"password": "half', '{"password": ""', ['half']],
    ['bare and single-quoted values', "{password: hunter2 , 'openAiKey': 'sk-2'}", "{password: \"\" , 'openAiKey': \"\"}", ['hunter2', 'sk-2']],
    ['no secret: null, empty, other keys', '{"openAiKey": null, "password": "", "passwordHint": "x"}', '{"openAiKey": null, "password": "", "passwordHint": "x"}', []],
  ])('withoutSecrets: %s', (_case, text, cleaned, secrets) => {
    expect(withoutSecrets(text)).toEqual({ text: cleaned, secrets });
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

    await manager.set('selectedModel', '');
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

  it("a failed save of a view's change is there to be shown", async () => {
    installConfigManager(new ConfigManager(defaultSettings()));
    memory.failWrites = true;
    saveSetting('selectedModel', 'gpt-4');
    await vi.waitFor(() =>
      expect(saveFailure.get()).toBe('Not saved: the selected model (disk full). The change is kept only until Corvane closes.'),
    );
    expect(console.error).toHaveBeenCalledWith('selectedModel could not be saved: disk full');
    saveFailure.dismiss();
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
