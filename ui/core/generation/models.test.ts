import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { modelDirectory, type DirectoryState, type ProviderModels } from './modelDirectory';
import {
  effectiveSelection,
  NOT_CONFIGURED,
  parseSelectionValue,
  resolveModel,
  selectionValue,
  storedPick,
  type Selection,
} from './models';
import { PLACEHOLDER_KEY, providers } from '../providers';
import { configManager, ConfigManager, installConfigManager } from '../settings/configManager';
import { defaultSettings, serializeSettings, type Settings } from '../settings/document';
import { loadConfig, resetSettingsStorage } from '../settings/storage';
import { shell } from '../bridge/shell';
import { CONFIG_DIR, MemoryHost } from '../testing/memoryHost';

let memory: MemoryHost;

beforeEach(async () => {
  memory = new MemoryHost();
  setHost(memory);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  // No provider configured: the directory forgets the lists of the test before.
  withSettings({});
  await Promise.all(providers.map((family) => modelDirectory.refresh(family.id)));
});

afterEach(() => {
  modelDirectory.stop();
  setHost(shell);
  vi.restoreAllMocks();
});

function withSettings(settings: Partial<Settings>): void {
  installConfigManager(new ConfigManager({ ...defaultSettings(), ...settings }));
}

const modelList = (...ids: string[]) => JSON.stringify({ object: 'list', data: ids.map((id) => ({ id, object: 'model' })) });

describe('the selection', () => {
  it.each([
    ['a new install', { selectedProvider: null, selectedModel: '' }, null],
    ['a file of an earlier version, an OpenAI model', { selectedProvider: null, selectedModel: 'gpt-4' }, { provider: 'oai', model: 'gpt-4' }],
    ["a file of an earlier version, its default model", { selectedProvider: null, selectedModel: 'gpt-3.5-turbo-1106' }, { provider: 'oai', model: 'gpt-3.5-turbo-1106' }],
    ['a file of an earlier version, LM Studio', { selectedProvider: null, selectedModel: 'lm-studio' }, { provider: 'lm_studio', model: '' }],
    ['a picked server model', { selectedProvider: 'compatible', selectedModel: 'llama3.2:latest' }, { provider: 'compatible', model: 'llama3.2:latest' }],
    ['an unknown provider counts as none', { selectedProvider: 'x', selectedModel: 'gpt-4o' }, { provider: 'oai', model: 'gpt-4o' }],
  ])('stored: %s', (_case, settings, expected) => {
    expect(storedPick(settings)).toEqual(expected);
  });

  type ChoiceSettings = Pick<Settings, 'openAiKey' | 'lmStudioUrl' | 'compatibleUrl' | 'compatibleKey' | 'selectedProvider' | 'selectedModel'>;
  const none: ChoiceSettings = {
    openAiKey: null,
    lmStudioUrl: null,
    compatibleUrl: null,
    compatibleKey: null,
    selectedProvider: null,
    selectedModel: '',
  };
  const listed = (models: string[]) => ({ models, fetchedAt: 1, error: null });
  const unlisted = { models: [], fetchedAt: null, error: null };
  const directory = (oai: ProviderModels = unlisted): DirectoryState => ({ oai, lm_studio: unlisted, compatible: unlisted });
  const OPENAI = { openAiKey: 'sk' };
  const LM = { lmStudioUrl: 'http://localhost:1234' };
  const SERVER = { compatibleUrl: 'http://localhost:11434/v1' };
  it.each<[string, Partial<ChoiceSettings>, DirectoryState, Selection | null]>([
    ['no pick: OpenAI first offered model', OPENAI, directory(listed(['gpt-5', 'gpt-4o'])), { provider: 'oai', model: 'gpt-5' }],
    ["no pick: nothing while OpenAI's list is on its way", { ...OPENAI, ...LM }, directory(), null],
    ['no pick: past an OpenAI list that came empty', { ...OPENAI, ...SERVER }, directory(listed([])), { provider: 'compatible', model: '' }],
    ['no pick: past an OpenAI list that failed', { ...OPENAI, ...LM }, directory({ ...unlisted, error: 'offline' }), { provider: 'lm_studio', model: '' }],
    ['no pick: the local server entry', { ...LM, ...SERVER }, directory(), { provider: 'lm_studio', model: '' }],
    ['nothing configured', { selectedModel: 'gpt-4' }, directory(listed(['gpt-4'])), null],
    ['a pick no longer listed stays', { ...OPENAI, selectedModel: 'gpt-4' }, directory(listed(['gpt-5'])), { provider: 'oai', model: 'gpt-4' }],
    ["an earlier version's default stays", { ...OPENAI, selectedModel: 'gpt-3.5-turbo-1106' }, directory(listed(['gpt-5'])), { provider: 'oai', model: 'gpt-3.5-turbo-1106' }],
    ['a pick of a deleted provider: the next configured one', { ...LM, selectedModel: 'gpt-4' }, directory(), { provider: 'lm_studio', model: '' }],
    [
      'a server model of a deleted server: OpenAI first offered',
      { ...OPENAI, selectedProvider: 'compatible', selectedModel: 'llama3.2' },
      directory(listed(['gpt-5'])),
      { provider: 'oai', model: 'gpt-5' },
    ],
    ['OpenAI picked without a model: its first offered', { ...OPENAI, selectedProvider: 'oai' }, directory(listed(['gpt-5'])), { provider: 'oai', model: 'gpt-5' }],
    ['the local server entry picked', { ...OPENAI, ...LM, selectedProvider: 'lm_studio' }, directory(listed(['gpt-5'])), { provider: 'lm_studio', model: '' }],
  ])('in use: %s', (_case, settings, state, expected) => {
    expect(effectiveSelection({ ...none, ...settings }, state)).toEqual(expected);
  });

  it('travels through the select with model names that hold bars and slashes', () => {
    const selection = { provider: 'compatible' as const, model: 'openai/gpt-4o|beta' };
    expect(parseSelectionValue(selectionValue(selection))).toEqual(selection);
    expect(parseSelectionValue('nobody|x')).toBeNull();
  });
});

describe('resolveModel', () => {
  it('a picked model that the provider lists', async () => {
    withSettings({ openAiKey: '"sk"', selectedProvider: 'oai', selectedModel: 'gpt-4o' });
    memory.scriptedRuns.push({ stdout: [modelList('gpt-4o')] });
    await modelDirectory.refresh('oai');
    const resolved = await resolveModel();
    expect(resolved.model).toBe('gpt-4o');
    expect(resolved.connection.apiKey).toBe('sk');
    expect(configManager.get('openAiKey')).toBe('"sk"');
    expect(memory.runs[0]?.env).toMatchObject({ CMD_TO_RUN: 'listModels', API_KEY: 'sk' });
  });

  it('a stored model that OpenAI no longer offers says so', async () => {
    withSettings({ openAiKey: 'sk', selectedModel: 'gpt-4' });
    memory.scriptedRuns.push({ stdout: [modelList('gpt-4o', 'gpt-5')] });
    await modelDirectory.refresh('oai');
    await expect(resolveModel()).rejects.toThrow(
      new Error('The model gpt-4 is no longer offered by OpenAI. Pick another model in the title bar.'),
    );
  });

  it('a list that could not be fetched does not block the stored model', async () => {
    withSettings({ openAiKey: 'sk', selectedModel: 'gpt-4o-mini' });
    memory.scriptedRuns.push({ stderr: ['2026/12/16 10:00:00 GET "x": Could not resolve host'], code: 1 });
    await modelDirectory.refresh('oai');
    expect(modelDirectory.models('oai').error).toContain('Could not resolve host');
    expect((await resolveModel()).model).toBe('gpt-4o-mini');
  });

  it.each([
    ['one model loaded: it is used', [modelList('qwen2.5-coder')], 'qwen2.5-coder'],
    [
      'no model loaded: the message says so',
      [modelList()],
      new Error('No model is loaded on LM Studio at http://localhost:1234. Load one there, then try again.'),
    ],
    [
      'several: one must be picked',
      [modelList('a', 'b')],
      new Error('LM Studio at http://localhost:1234 offers several models. Pick one in the title bar.'),
    ],
  ])('LM Studio without a picked model, %s', async (_case, stdout, expected) => {
    withSettings({ lmStudioUrl: 'http://localhost:1234', selectedModel: 'lm-studio' });
    memory.scriptedRuns.push({ stdout });
    if (expected instanceof Error) {
      await expect(resolveModel()).rejects.toThrow(expected);
    } else {
      const resolved = await resolveModel();
      expect(resolved.model).toBe(expected);
      expect(resolved.connection).toEqual({ apiBaseUrl: 'http://localhost:1234/v1', apiKey: PLACEHOLDER_KEY });
    }
  });

  it('an Ollama server with no model pulled', async () => {
    withSettings({ compatibleUrl: 'http://localhost:11434/v1/', selectedProvider: 'compatible', selectedModel: '' });
    memory.scriptedRuns.push({ stdout: [modelList()] });
    await expect(resolveModel()).rejects.toThrow(
      'No model is loaded on the server at http://localhost:11434/v1. Load one there, then try again.',
    );
    expect(memory.runs[0]?.env['API_BASE_URL']).toBe('http://localhost:11434/v1');
  });

  it('nothing configured: says so, and asks no server', async () => {
    withSettings({ selectedModel: 'gpt-4' });
    await expect(resolveModel()).rejects.toThrow(NOT_CONFIGURED);
    expect(memory.runs).toEqual([]);
  });

  it.each([
    ['an OpenAI model without a key, LM Studio configured', { lmStudioUrl: 'http://x', selectedModel: 'gpt-4' }, 'loaded'],
    ['LM Studio without a URL, OpenAI configured', { openAiKey: 'sk', selectedModel: 'lm-studio' }, 'gpt-5'],
    ['the server without a URL, OpenAI configured', { openAiKey: 'sk', selectedProvider: 'compatible', selectedModel: 'm' }, 'gpt-5'],
    ['a new install with OpenAI', { openAiKey: 'sk' }, 'gpt-5'],
  ])('%s: the first model offered is used', async (_case, settings, model) => {
    withSettings(settings);
    memory.scriptedRuns.push({ stdout: [modelList(model)] });
    expect((await resolveModel()).model).toBe(model);
    expect(memory.runs).toHaveLength(1);
  });

  it('a new install whose OpenAI list holds no chat model says so', async () => {
    withSettings({ openAiKey: 'sk' });
    memory.scriptedRuns.push({ stdout: [modelList('text-embedding-3-small')] });
    await expect(resolveModel()).rejects.toThrow(
      new Error('OpenAI lists no model to generate with. Configure another model provider in Settings.'),
    );
  });

  it('a new install whose OpenAI list cannot be had says why', async () => {
    withSettings({ openAiKey: 'sk' });
    memory.scriptedRuns.push({ stderr: ['2026/12/16 10:00:00 GET "x": Could not resolve host'], code: 1 });
    await expect(resolveModel()).rejects.toThrow('Could not resolve host');
  });
});

describe('resolveModel while the keys are not read yet', () => {
  beforeEach(() => {
    resetSettingsStorage();
    memory.directories.add(CONFIG_DIR);
    const saved = { ...defaultSettings(), openAiKey: 'sk-stored', selectedProvider: 'oai', selectedModel: 'gpt-4o' };
    memory.files.set(`${CONFIG_DIR}/config.json`, serializeSettings(saved));
    memory.secretValues.set('openai-api-key', 'sk-stored');
    memory.holdSecrets();
  });

  afterEach(() => resetSettingsStorage());

  it('waits for them: the key the store then gives is the one used', async () => {
    installConfigManager(new ConfigManager(await loadConfig()));
    expect(configManager.get('openAiKey')).toBeNull();
    const resolving = resolveModel();
    memory.resumeSecrets();
    const resolved = await resolving;
    expect(resolved.family.id).toBe('oai');
    expect(resolved.connection.apiKey).toBe('sk-stored');
  });

  it('says why when the store does not give them', async () => {
    installConfigManager(new ConfigManager(await loadConfig()));
    const resolving = resolveModel();
    memory.timeOutHeldSecrets();
    await expect(resolving).rejects.toThrow(/^The saved passwords and keys are not read yet: .*Try again once it answers\.$/);
  });
});
