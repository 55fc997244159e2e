import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { saveFailure } from './saveFailure';
import { ConfigManager, flushTypedText, installConfigManager, saveSetting, saveTypedText, TYPED_TEXT_SAVE_DELAY_MS } from './configManager';
import { credentialStore, credentialStoreNotice, credentialStoreState, NOTICE_AFTER_MS } from './credentialStore';
import { keptBeyondLimit } from './secretsAtRest';
import { type DatabaseConnection, defaultSettings, serializeSettings, type Settings, validateSettings } from './document';
import { legacyKeys } from './legacy';
import { localValue } from './localValue';
import { passwordSecretName, sshSecretName, sslKeyPasswordSecretName } from './secrets';
import { loadConfig, resetSettingsStorage, saveConfig, settingsStorage, unsavedSettingsReason, whenSecretsRead } from './storage';
import { jsonErrorPlace, unusableConfigNotice, unusableConfigText, withoutSecrets, withSecretsPutBack } from './unusableConfig';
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

// The start's document once what follows it (secrets read, a fallback's writes) is done.
async function loaded(): Promise<Settings> {
  const settings = await loadConfig();
  await settingsStorage().settled();
  return settings;
}

// What a start after this run finds.
async function nextStartOf(): Promise<Settings> {
  resetSettingsStorage();
  return loaded();
}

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
      'examplesFromHistory',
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
      examplesFromHistory: true,
    });
  });

  it('reads numbers written as texts of digits, and nothing else in their place', () => {
    const settings = validateSettings({
      databases: [{ ...shop, port: ' 5432 ' }],
      resultRowLimit: '500',
      lmStudioContextTokens: '8192',
      connectTimeoutSeconds: '30',
      repairRounds: '0',
    });
    expect(settings.databases[0]?.port).toBe(5432);
    expect(settings.resultRowLimit).toBe(500);
    expect(settings.lmStudioContextTokens).toBe(8192);
    expect(settings.connectTimeoutSeconds).toBe(30);
    expect(settings.repairRounds).toBe(0);
    expect(() => validateSettings({ resultRowLimit: '' })).toThrow(/invalid settings at resultRowLimit/);
  });

  it('drops keys it does not know, at the top and in records, and orders record fields', () => {
    const settings = validateSettings({
      extra: 1,
      databases: [{ ssl: false, database: 'd', password: '', user: 'u', port: 1, host: 'h', id: 'x', colour: 'red' }],
    });
    expect(settings).not.toHaveProperty('extra');
    expect(Object.keys(settings.databases[0] ?? {})).toEqual(['id', 'host', 'port', 'user', 'password', 'database', 'ssl']);
  });

  it('keeps the ask before changes as stored, and leaves it absent where a file has none', () => {
    const settings = validateSettings({
      databases: [{ ...shop, confirmChanges: false, allowChanges: true }, shop],
    });
    expect(Object.keys(settings.databases[0] ?? {}).slice(-2)).toEqual(['allowChanges', 'confirmChanges']);
    expect(settings.databases.map((connection) => connection.confirmChanges)).toEqual([false, undefined]);
  });

  it.each<[string, Record<string, unknown>, Partial<Settings>]>([
    ['limits within the range', { resultRowLimit: 1, resultSizeLimitMb: 1_000_000 }, { resultRowLimit: 1, resultSizeLimitMb: 1_000_000 }],
    [
      'limits an earlier version stored past the largest: the largest',
      { resultRowLimit: 1e21, resultSizeLimitMb: 999_999_999_999_999 },
      { resultRowLimit: 1_000_000_000, resultSizeLimitMb: 1_000_000 },
    ],
    [
      'limits written as texts of digits past the largest: the largest',
      { resultRowLimit: '5000000000', resultSizeLimitMb: ' 2000000 ' },
      { resultRowLimit: 1_000_000_000, resultSizeLimitMb: 1_000_000 },
    ],
  ])('reads %s', (_case, document, expected) => {
    expect(validateSettings(document)).toMatchObject(expected);
  });

  it.each([
    ['a document that is not an object', []],
    ['selectedModel null', { selectedModel: null }],
    ['autoFixQueries as text', { autoFixQueries: 'true' }],
    ['examplesFromHistory as a number', { examplesFromHistory: 0 }],
    ['databases not a list', { databases: {} }],
    ['port as a word', { databases: [{ ...shop, port: 'five' }] }],
    ['a connection without its database', { databases: [{ id: 'a', host: 'h', port: 1, user: 'u', password: '' }] }],
    ['an optional field given as null', { databases: [{ ...shop, label: null }] }],
    ['the ask before changes as a word', { databases: [{ ...shop, confirmChanges: 'yes' }] }],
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
        '  "repairRounds": 2,',
        '  "examplesFromHistory": true',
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
    const settings = await loaded();
    expect(settings).toEqual(defaultSettings());
    expect(memory.configFile()).toBe(serializeSettings(defaultSettings()));
  });

  it('a usable file is taken as it is and the legacy keys stay untouched', async () => {
    // An earlier version wrote its default model into every file: it stays the pick.
    writeConfig({ ...defaultSettings(), selectedModel: 'gpt-3.5-turbo-1106', autoFixQueries: false, extra: true });
    memory.storeValues.set('selected-model', 'gpt-4');
    const settings = await loaded();
    expect(settings.autoFixQueries).toBe(false);
    expect(settings.selectedModel).toBe('gpt-3.5-turbo-1106');
    expect(memory.storeValues.get('selected-model')).toBe('gpt-4');
  });

  it('a file without autoFixQueries loads with it on', async () => {
    writeConfig({ selectedModel: 'gpt-4' });
    expect((await loaded()).autoFixQueries).toBe(true);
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

    const settings = await loaded();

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
    expect((await loaded()).autoFixQueries).toBe(expected);
  });

  it.each([
    ['legacy databases that are not JSON', 'databases', '[{'],
    ['a legacy document that does not validate', 'databases', '[{"id": 1}]'],
  ])('%s: the defaults, and the legacy keys are kept', async (_case, key, value) => {
    memory.storeValues.set(key, value);
    memory.storeValues.set('selected-model', 'gpt-4');
    expect(await loaded()).toEqual(defaultSettings());
    expect(memory.configFile()).toBe(serializeSettings(defaultSettings()));
    expect(memory.storeValues.get(key)).toBe(value);
  });

  it.each([
    ['not JSON', '{"databases": ['],
    ['failing validation', JSON.stringify({ selectedModel: null })],
  ])('an unusable file (%s) is kept beside the fallback', async (_case, text) => {
    writeConfig(text);
    memory.storeValues.set('selected-model', 'gpt-4');
    const settings = await loaded();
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
    expect((await loaded()).selectedModel).toBe('gpt-4');
    expect(memory.storeValues.get('selected-model')).toBe('gpt-4');
  });

  it('creates the config directory when it is missing', async () => {
    await loaded();
    expect(memory.directories.has(CONFIG_DIR)).toBe(true);
  });
});

describe('secrets at rest', () => {
  async function startedManager(): Promise<ConfigManager> {
    return new ConfigManager(await loaded());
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
    const again = await loaded();
    expect(again.openAiKey).toBe('sk-live');
    expect(again.databases.map((connection) => connection.password)).toEqual(['s3cret', '']);
  });

  it("a connection's SSH passphrase too; the bastion and the key file stay in the file", async () => {
    const manager = await startedManager();
    const bastion: DatabaseConnection = {
      ...shop,
      ssh: { host: 'bastion.example', port: 22, user: 'ops', auth: 'key', keyFile: '/home/u/.ssh/id', secret: 'phrase' },
    };
    await manager.set('databases', [bastion]);
    expect(memory.configFile()).not.toContain('phrase');
    expect(memory.configFile()).toContain('"keyFile": "/home/u/.ssh/id"');
    expect(memory.secretValues.get(sshSecretName('shop-1'))).toBe('phrase');

    resetSettingsStorage();
    const again = await loaded();
    expect(again.databases[0]?.ssh).toEqual(bastion.ssh);
    expect(again.databases[0]?.password).toBe('s3cret');
  });

  it("a client key's passphrase too; the certificate and key paths stay in the file", async () => {
    const manager = await startedManager();
    const withCertificate = { ...shop, sslCert: '/certs/me.crt', sslKey: '/certs/me.key', sslKeyPassword: 'k3y-phrase' };
    await manager.set('databases', [withCertificate]);
    await settingsStorage().settled();
    expect(memory.configFile()).not.toContain('k3y-phrase');
    expect(memory.configFile()).not.toContain('sslKeyPassword');
    expect(memory.configFile()).toContain('"sslKey": "/certs/me.key"');
    expect(memory.secretValues).toEqual(
      new Map([
        [passwordSecretName('shop-1'), 's3cret'],
        [sslKeyPasswordSecretName('shop-1'), 'k3y-phrase'],
      ]),
    );

    resetSettingsStorage();
    const again = await loaded();
    expect(again.databases).toEqual([withCertificate]);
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
    expect((await loaded()).compatibleKey).toBe('sk-or-live');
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
    const settings = await loaded();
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
    await settingsStorage().settled();
    expect(memory.secretValues.size).toBe(0);

    await manager.set('databases', [shop, { ...shop, id: 'other', password: 'pw2' }]);
    await manager.set('openAiKey', 'sk-again');
    await manager.set('databases', [shop]);
    await manager.set('openAiKey', null);
    await settingsStorage().settled();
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

    // The key stays unsaved until its own save goes through; the other entry is never touched.
    memory.secretsUnavailable = false;
    await manager.set('queryInputValue', 'select 2');
    await settingsStorage().settled();
    expect(memory.secretValues).toEqual(new Map([[passwordSecretName('shop-1'), 's3cret']]));
    await manager.set('openAiKey', 'sk-memory');
    await settingsStorage().settled();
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
    await settingsStorage().settled();
    resetSettingsStorage();
    return new ConfigManager(await loaded());
  }

  async function nextStart(): Promise<Settings> {
    resetSettingsStorage();
    return loaded();
  }

  // config.json's document, whatever revision it names.
  function fileDocument(): Settings {
    return validateSettings(JSON.parse(memory.configFile() ?? 'null'));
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
      next: before,
    },
    {
      failure: 'the file write fails',
      arrange: () => void (memory.failWrites = true),
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: /disk full/,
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
      next: before,
    },
    {
      failure: 'the store refuses to remove',
      arrange: () => void (memory.refuseSecretRemove = true),
      change: (manager: ConfigManager) => manager.set('openAiKey', null),
      error: null,
      next: { ...before, openAiKey: null },
    },
    {
      failure: 'the store stops taking secrets once the file is written',
      arrange: () => {
        const set = memory.secrets.set;
        memory.secrets.set = (name, secret) =>
          name.startsWith('pending:') ? set(name, secret) : Promise.reject(new Error('the keyring went away'));
      },
      change: (manager: ConfigManager) => manager.set('databases', [moved]),
      error: null,
      next: { ...before, databases: [moved] },
    },
  ])('$failure: what the save says is what the next start sees', async ({ arrange, change, error, next }) => {
    const manager = await startedFromBefore();
    const fileBefore = memory.configFile();
    const storeSecret = memory.secrets.set;
    arrange();
    if (error) {
      // Reported as not saved: nothing of it is written, and nothing of it comes later.
      await expect(change(manager)).rejects.toThrow(error);
      expect(memory.configFile()).toBe(fileBefore);
      expect(documentEntries()).toEqual(beforeStore);
    } else {
      // Reported as saved: the file holds it, whatever the store did with the entries.
      await change(manager);
      expect(fileDocument()).toEqual({ ...next, openAiKey: null, databases: next.databases.map((c) => ({ ...c, password: '' })) });
    }
    await settingsStorage().settled();

    memory.secrets.set = storeSecret;
    memory.refuseSecretSet = memory.refuseSecretRemove = memory.secretsUnavailable = memory.failWrites = false;
    expect(await nextStart()).toEqual(next);
    // The start put what it found in place; the store holds the document's secrets and nothing else.
    expect(new Map(memory.secretValues)).toEqual(secretsOfDocument(next));
  });

  // The keyring stops while a save waits for it; the bus gives up and the save
  // is reported as not saved; then the keyring runs again and does what it was
  // asked meanwhile. The next start still sees the settings as they were.
  it.each([
    ['a new password', (manager: ConfigManager) => manager.set('databases', [{ ...before.databases[0]!, password: 'pw-late' }])],
    ['a new key', (manager: ConfigManager) => manager.set('openAiKey', 'sk-late')],
    ['a removed key', (manager: ConfigManager) => manager.set('openAiKey', null)],
  ])('%s reported as not saved never takes effect when the store catches up', async (_case, change) => {
    const manager = await startedFromBefore();
    const fileBefore = memory.configFile();
    memory.holdSecrets();
    const saving = change(manager);
    await vi.waitFor(() => expect(memory.heldSecretCalls).toBeGreaterThan(0));
    memory.timeOutHeldSecrets();
    await expect(saving).rejects.toThrow(/secrets were not saved.*Timeout was reached/);
    memory.resumeSecrets();
    expect(memory.configFile()).toBe(fileBefore);
    // Another key's save of the same run does not carry the change either.
    await manager.set('queryInputValue', 'select 1');
    await settingsStorage().settled();

    expect(await nextStart()).toEqual({ ...before, queryInputValue: 'select 1' });
    expect(new Map(memory.secretValues)).toEqual(beforeStore);
  });

  // The app may end at any moment of a save: a start from the state after each
  // single change of a file or an entry finds the document of the last
  // config.json written, secrets included.
  it.each([
    ['a moved connection', [['databases', [moved]]]],
    ['a removed key, then a moved connection', [['openAiKey', null], ['databases', [moved]]]],
  ] as [string, [keyof Settings, unknown][]][])('a start after any step of saving %s finds one whole document', async (_case, changes) => {
    const manager = await startedFromBefore();
    const documents = [before];
    for (const [key, value] of changes) documents.push({ ...documents.at(-1)!, [key]: value });
    const steps: { files: Map<string, string>; secrets: Map<string, string> }[] = [];
    const takeStep = () => steps.push({ files: new Map(memory.files), secrets: new Map(memory.secretValues) });
    takeStep();
    memory.onChange = takeStep;
    for (const [key, value] of changes) await manager.set(key, value as never);
    await settingsStorage().settled();
    memory.onChange = () => {};

    let writes = 0;
    for (const [index, step] of steps.entries()) {
      if (index > 0 && step.files.get(CONFIG_FILE) !== steps[index - 1]?.files.get(CONFIG_FILE)) writes += 1;
      memory = new MemoryHost();
      setHost(memory);
      memory.directories.add(CONFIG_DIR);
      for (const [path, text] of step.files) memory.files.set(path, text);
      for (const [name, secret] of step.secrets) memory.secretValues.set(name, secret);
      expect(await nextStart(), `a start after step ${index} of ${steps.length - 1}`).toEqual(documents[writes]);
    }
    expect(writes).toBe(changes.length);
  });

  it('a refused removal is tried again, and the save that committed it is not reported as failed', async () => {
    const manager = await startedFromBefore();
    memory.refuseSecretRemove = true;
    await manager.set('openAiKey', null);
    await settingsStorage().settled();
    expect(memory.secretValues.has('openai-api-key')).toBe(true);
    memory.refuseSecretRemove = false;
    await manager.set('queryInputValue', 'select 1');
    await settingsStorage().settled();
    expect([...memory.secretValues.keys()]).toEqual([passwordSecretName('shop-1')]);
  });

  it('a config.json written earlier loads as it is and is not written again at start', async () => {
    memory.directories.add(CONFIG_DIR);
    memory.files.set(CONFIG_FILE, beforeText);
    for (const [name, secret] of beforeStore) memory.secretValues.set(name, secret);
    const writes: string[] = [];
    const write = memory.fs.writeTextFile;
    memory.fs.writeTextFile = (path, contents) => (writes.push(path), write(path, contents));
    expect(await loaded()).toEqual(before);
    expect(writes).toEqual([]);
    expect(memory.secretValues).toEqual(beforeStore);
  });

  it('an unreadable file is left untouched: defaults in memory, nothing saved, and the reason given', async () => {
    writeConfig(beforeText);
    memory.unreadable.add(CONFIG_FILE);
    for (const [name, secret] of beforeStore) memory.secretValues.set(name, secret);
    const manager = new ConfigManager(await loaded());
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
    expect(await loaded()).toEqual(defaultSettings());
    expect(await nextStart()).toEqual(defaultSettings());
    const kept = [...memory.secretValues.keys()];
    expect(kept).toHaveLength(2);
    expect(kept.every((name) => /^kept:[0-9T-]+:(openai-api-key|database-password:shop-1)$/.test(name))).toBe(true);
    expect([...memory.secretValues.values()].sort()).toEqual(['pw-old', 'sk-old']);
  });

  it('without a credential store an unusable file stays where it is', async () => {
    writeConfig('{"databases": [');
    memory.secretsUnavailable = true;
    expect(await loaded()).toEqual(defaultSettings());
    expect(memory.files).toEqual(new Map([[CONFIG_FILE, '{"databases": [']]));
    expect(unsavedSettingsReason()).toMatch(/credential store cannot take its secrets/);
  });

  it('when the copy cannot be written the file stays where it is', async () => {
    writeConfig('{"databases": [');
    memory.failWrites = true;
    expect(await loaded()).toEqual(defaultSettings());
    memory.failWrites = false;
    expect(memory.files).toEqual(new Map([[CONFIG_FILE, '{"databases": [']]));
    expect(unsavedSettingsReason()).toMatch(/cannot be kept aside \(disk full\)/);
  });

  it('plain secrets of a kept copy move to the credential store, and no log line holds them', async () => {
    const handEdited = '{"openAiKey": "sk-plain\\u0021", "databases": [{"id": "x", "password": hunter2secret, "host": "h"}]}';
    writeConfig(handEdited);
    await loaded();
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
    await loaded();
    const logged = vi.mocked(console.error).mock.calls.flat().join('\n');
    expect(logged).toContain('not JSON at line 1, column 26');
    expect(logged).not.toContain('hunter2');
  });

  it('a document that does not validate is logged by the place and the expected type', async () => {
    writeConfig({ openAiKey: 12345678, databases: [] });
    await loaded();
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
    expect((await loaded()).databases[0]?.password).toBe('s3cret');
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
    await loaded();
    memory.secrets.get = get;
    expect(memory.secretValues.get(passwordSecretName('gone'))).toBe('pw-gone');
  });

  it('a pending entry counts only for the file that names its revision', async () => {
    const text = serializeSettings({ ...defaultSettings(), databases: [moved] }, 'rev-of-the-file');
    writeConfig(text);
    memory.secretValues.set(passwordSecretName('shop-1'), 'pw-old');
    memory.secretValues.set('pending:rev-of-the-file', JSON.stringify({ [passwordSecretName('shop-1')]: 'pw-new' }));
    memory.secretValues.set('pending:rev-of-a-failed-save', JSON.stringify({ [passwordSecretName('shop-1')]: 'pw-never' }));
    expect((await loaded()).databases[0]?.password).toBe('pw-new');
    expect(memory.secretValues).toEqual(new Map([[passwordSecretName('shop-1'), 'pw-new']]));
  });

  it("a pending entry named after the file's text by an earlier version is left out", async () => {
    const text = serializeSettings({ ...defaultSettings(), databases: [moved] });
    writeConfig(text);
    memory.secretValues.set(passwordSecretName('shop-1'), 'pw-old');
    memory.secretValues.set('pending:0123456789abcdef', JSON.stringify({ [passwordSecretName('shop-1')]: 'pw-late' }));
    expect((await loaded()).databases[0]?.password).toBe('pw-old');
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

describe('a settings file that cannot be used', () => {
  const shopText = serializeSettings({ ...defaultSettings(), openAiKey: 'sk-kept', databases: [shop] });

  it('with a byte-order mark before it is used as it is', async () => {
    writeConfig(`\uFEFF${serializeSettings({ ...defaultSettings(), databases: [{ ...shop, password: '' }] })}`);
    memory.secretValues.set(passwordSecretName('shop-1'), 's3cret');
    expect((await loaded()).databases).toEqual([shop]);
    expect([...memory.files.keys()]).toEqual([CONFIG_FILE]);
    expect(unusableConfigNotice.get()).toBeNull();
  });

  it('is named with its copy until the settings come back from the fixed copy, secrets included', async () => {
    // A password typed into the file by hand, and the key in its entry.
    const broken = shopText.replace('"password": ""', '"password": "pw-by-hand"').replace('"autoFixQueries": true,', '"autoFixQueries": true,,');
    writeConfig(broken);
    memory.secretValues.set('openai-api-key', 'sk-kept');
    const manager = installConfigManager(new ConfigManager(await loaded()));
    expect(manager.config.databases).toEqual([]);

    const notice = unusableConfigNotice.get();
    expect(notice?.unusable).toMatchObject({ file: CONFIG_FILE, reason: expect.stringMatching(/^not JSON at line \d+, column \d+$/) });
    const copy = notice?.unusable.copy ?? '';
    expect(copy).toMatch(/\/config\.unusable-[0-9T-]+\.json$/);
    expect(memory.files.get(copy)).not.toContain('pw-by-hand');
    expect(unusableConfigText(notice!.unusable, null)).toContain(`${CONFIG_FILE} could not be used (not JSON at line`);
    // Told again at the next start, until dealt with.
    expect(JSON.parse(memory.storeValues.get('unusable-config') ?? 'null')).toEqual(notice?.unusable);

    await expect(settingsStorage().restoreFromCopy()).rejects.toThrow(/not JSON at line/);
    expect(unusableConfigNotice.get()?.failure).toMatch(/^not JSON at line/);

    memory.files.set(copy, (memory.files.get(copy) ?? '').replace(',,', ','));
    const told: string[] = [];
    manager.watch('databases', () => told.push('databases'));
    await settingsStorage().restoreFromCopy();
    await settingsStorage().settled();
    expect(told).toContain('databases');
    expect(manager.config).toEqual({ ...defaultSettings(), openAiKey: 'sk-kept', databases: [{ ...shop, password: 'pw-by-hand' }] });
    expect(unusableConfigNotice.get()).toBeNull();
    expect(memory.storeValues.has('unusable-config')).toBe(false);
    expect(await nextStartOf()).toEqual(manager.config);
  });

  it('dismissed, is not named again', async () => {
    writeConfig('{"databases": [');
    await loaded();
    await settingsStorage().dismissKeptCopy();
    expect(unusableConfigNotice.get()).toBeNull();
    resetSettingsStorage();
    await loaded();
    expect(unusableConfigNotice.get()).toBeNull();
  });

  it('keeps the newest three copies of each entry in the credential store', async () => {
    for (const day of ['01', '02', '03', '04']) {
      memory.secretValues.set(`kept:2020-01-${day}T00-00-00:openai-api-key`, `sk-${day}`);
      memory.secretValues.set(`kept:2020-01-${day}T00-00-00:config:1`, `pw-${day}`);
    }
    memory.secretValues.set('openai-api-key', 'sk-now');
    writeConfig('{"password": "pw-now", ,}');
    await loaded();
    const kept = [...memory.secretValues.keys()].filter((name) => name.startsWith('kept:')).sort();
    expect(kept.map((name) => name.replace(/^kept:[0-9T-]+:/, ''))).toEqual(['config:1', 'openai-api-key', 'config:1', 'openai-api-key', 'config:1', 'openai-api-key']);
    expect(kept.slice(0, 4)).toEqual([
      'kept:2020-01-03T00-00-00:config:1',
      'kept:2020-01-03T00-00-00:openai-api-key',
      'kept:2020-01-04T00-00-00:config:1',
      'kept:2020-01-04T00-00-00:openai-api-key',
    ]);
  });

  it('shortens the kept copies to the limit by name and time', () => {
    const names = ['kept:2020-01-01T00-00-00:a', 'kept:2021-01-01T00-00-00:a', 'kept:2019-01-01T00-00-00:a', 'kept:2018-01-01T00-00-00:a', 'kept:2018-01-01T00-00-00:b', 'openai-api-key'];
    expect(keptBeyondLimit(names)).toEqual(['kept:2018-01-01T00-00-00:a']);
  });
});

describe('a credential store that does not answer at start', () => {
  const stored = serializeSettings({ ...defaultSettings(), openAiKey: 'sk-stored', databases: [shop] });

  beforeEach(() => {
    writeConfig(stored);
    memory.secretValues.set('openai-api-key', 'sk-stored');
    memory.secretValues.set(passwordSecretName('shop-1'), 's3cret');
    memory.holdSecrets();
  });

  it('gives the document at once; its secrets come when the store answers, and the views are told', async () => {
    const manager = installConfigManager(new ConfigManager(await loadConfig()));
    expect(manager.config.databases[0]?.password).toBe('');
    expect(credentialStoreState.get().unread).toBe(true);
    const told: string[] = [];
    manager.watch('databases', () => told.push('databases'));
    manager.watch('openAiKey', () => told.push('openAiKey'));
    const read = whenSecretsRead([passwordSecretName('shop-1')]);

    memory.resumeSecrets();
    await read;
    expect(manager.config.databases[0]?.password).toBe('s3cret');
    expect(manager.config.openAiKey).toBe('sk-stored');
    expect(told.sort()).toEqual(['databases', 'openAiKey']);
    expect(credentialStoreState.get().unread).toBe(false);
  });

  it('a run that needs a secret is told why it cannot have it; typed text is saved meanwhile', async () => {
    const manager = installConfigManager(new ConfigManager(await loadConfig()));
    const read = whenSecretsRead([passwordSecretName('shop-1')]);
    await manager.set('queryInputValue', 'select 3');
    expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({ queryInputValue: 'select 3' });

    memory.timeOutHeldSecrets();
    await expect(read).rejects.toThrow(
      'The saved passwords and keys are not read yet: the credential store (Secret Service) did not answer (credential store unavailable: cannot store the secret: Timeout was reached). Try again once it answers.',
    );
    expect(credentialStoreNotice(credentialStoreState.get())).toBe(
      'The saved passwords and keys are not read yet: the credential store (Secret Service) did not answer (credential store unavailable: cannot store the secret: Timeout was reached). Corvane asks again every 10 seconds.',
    );
    // What was asked meanwhile is done once the store runs again; it changes nothing.
    memory.resumeSecrets();
    await whenSecretsRead();
    expect(manager.config.databases[0]?.password).toBe('s3cret');
    expect(credentialStoreNotice(credentialStoreState.get())).toBeNull();
    await settingsStorage().settled();
    expect(await nextStartOf()).toEqual({ ...defaultSettings(), openAiKey: 'sk-stored', databases: [shop], queryInputValue: 'select 3' });
  });

  it('a password typed before the store answers wins over the one it then gives', async () => {
    const manager = installConfigManager(new ConfigManager(await loadConfig()));
    const saving = manager.set('databases', [{ ...shop, password: 'pw-typed' }]);
    memory.resumeSecrets();
    await saving;
    await settingsStorage().settled();
    expect(manager.config.databases[0]?.password).toBe('pw-typed');
    expect(manager.config.openAiKey).toBe('sk-stored');
    expect(await nextStartOf()).toMatchObject({ openAiKey: 'sk-stored', databases: [{ ...shop, password: 'pw-typed' }] });
  });
});

describe('the notice of a credential store that keeps a call waiting', () => {
  afterEach(() => vi.useRealTimers());

  it('shows after a few seconds without an answer and goes with the answer', async () => {
    vi.useFakeTimers();
    memory.holdSecrets();
    const call = credentialStore.get('openai-api-key');
    expect(credentialStoreState.get().waiting).toBe(false);
    vi.advanceTimersByTime(NOTICE_AFTER_MS);
    expect(credentialStoreNotice(credentialStoreState.get())).toBe(
      'The credential store (Secret Service) is not answering: a change to a password or key waits for it.',
    );
    memory.resumeSecrets();
    await call;
    expect(credentialStoreState.get().waiting).toBe(false);
  });
});

describe('typed text', () => {
  afterEach(() => vi.useRealTimers());

  it('is saved once the typing pauses, and at once when flushed', async () => {
    vi.useFakeTimers();
    installConfigManager(new ConfigManager(await loaded()));
    saveTypedText('questionInputValue', 'Which');
    saveTypedText('questionInputValue', 'Which customers?');
    vi.advanceTimersByTime(TYPED_TEXT_SAVE_DELAY_MS - 1);
    await settingsStorage().settled();
    expect(JSON.parse(memory.configFile() ?? '{}').questionInputValue).not.toBe('Which customers?');
    vi.advanceTimersByTime(1);
    await vi.waitFor(() => expect(JSON.parse(memory.configFile() ?? '{}').questionInputValue).toBe('Which customers?'));

    saveTypedText('queryInputValue', 'select 4');
    await flushTypedText();
    expect(JSON.parse(memory.configFile() ?? '{}').queryInputValue).toBe('select 4');
  });
});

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
    ['a client key\'s passphrase', '{"password": "", "sslKeyPassword": "k3y"}', '{"password": "", "sslKeyPassword": ""}', ['k3y']],
    ['no secret: null, empty, other keys', '{"openAiKey": null, "password": "", "passwordHint": "x"}', '{"openAiKey": null, "password": "", "passwordHint": "x"}', []],
  ])('withoutSecrets: %s', (_case, text, cleaned, secrets) => {
    const taken = withoutSecrets(text);
    expect(taken.text).toBe(cleaned);
    expect(taken.secrets.map(({ secret }) => secret)).toEqual(secrets);
  });

  it('secrets taken out go back to the places they came from, counting empty ones', () => {
    const text = '{"databases": [{"password": ""}, {"password": "pw-2"}], "openAiKey": "sk-3"}';
    const taken = withoutSecrets(text);
    expect(taken.secrets).toEqual([
      { place: 2, secret: 'pw-2' },
      { place: 3, secret: 'sk-3' },
    ]);
    const byPlace = new Map(taken.secrets.map(({ place, secret }) => [place, secret]));
    expect(withSecretsPutBack(taken.text, byPlace)).toBe(text);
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
