import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../bridge/host';
import { modelDirectory } from './modelDirectory';
import { currentSelection, NOT_CONFIGURED, parseSelectionValue, resolveModel, selectionValue } from './models';
import { PLACEHOLDER_KEY } from '../providers';
import { configManager, ConfigManager, installConfigManager } from '../settings/configManager';
import { defaultSettings, type Settings } from '../settings/document';
import { shell } from '../bridge/shell';
import { MemoryHost } from '../testing/memoryHost';

let memory: MemoryHost;

beforeEach(() => {
  memory = new MemoryHost();
  setHost(memory);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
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
    ['a file of an earlier version, an OpenAI model', { selectedProvider: null, selectedModel: 'gpt-4' }, { provider: 'oai', model: 'gpt-4' }],
    ['a file of an earlier version, LM Studio', { selectedProvider: null, selectedModel: 'lm-studio' }, { provider: 'lm_studio', model: '' }],
    ['a picked server model', { selectedProvider: 'compatible', selectedModel: 'llama3.2:latest' }, { provider: 'compatible', model: 'llama3.2:latest' }],
    ['an unknown provider counts as none', { selectedProvider: 'x', selectedModel: 'gpt-4o' }, { provider: 'oai', model: 'gpt-4o' }],
  ])('%s', (_case, settings, expected) => {
    expect(currentSelection(settings)).toEqual(expected);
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

  it.each([
    ['an OpenAI model without a key, LM Studio configured', { lmStudioUrl: 'http://x', selectedModel: 'gpt-4' }],
    ['LM Studio without a URL', { openAiKey: 'sk', selectedModel: 'lm-studio' }],
    ['the server without a URL', { openAiKey: 'sk', selectedProvider: 'compatible', selectedModel: 'm' }],
  ])('no fallback to another provider: %s', async (_case, settings) => {
    withSettings(settings);
    await expect(resolveModel()).rejects.toThrow(NOT_CONFIGURED);
    expect(memory.runs).toEqual([]);
  });
});
