import { describe, expect, it } from 'vitest';

import { isModelAvailable, LM_STUDIO_PLACEHOLDER_KEY, ModelCatalogue, resolveProvider } from './models';
import { ConfigManager, configManager, defaultSettings, installConfigManager, type Settings } from './settings';

function withSettings(settings: Partial<Settings>): void {
  installConfigManager(new ConfigManager({ ...defaultSettings(), ...settings }));
}

describe('model catalogue', () => {
  it('offers exactly the four entries in order', () => {
    expect(ModelCatalogue.map(({ label, id, provider }) => [label, id, provider])).toEqual([
      ['GPT-3.5', 'gpt-3.5-turbo-1106', 'oai'],
      ['GPT-4', 'gpt-4', 'oai'],
      ['GPT-4 Turbo', 'gpt-4-1106-preview', 'oai'],
      ['LM Studio', 'lm-studio', 'lm_studio'],
    ]);
  });

  it.each([
    ['only an OpenAI key', 'sk', null, [true, true, true, false]],
    ['only an LM Studio URL', null, 'http://localhost:1234', [false, false, false, true]],
    ['both', 'sk', 'http://localhost:1234', [true, true, true, true]],
    ['empty texts count as not configured', '', '', [false, false, false, false]],
  ])('availability with %s', (_case, key, url, expected) => {
    expect(ModelCatalogue.map((entry) => isModelAvailable(entry, key, url))).toEqual(expected);
  });
});

describe('resolveProvider', () => {
  it.each([
    ['an OpenAI model with a key', { openAiKey: 'sk', selectedModel: 'gpt-4' }, { model: 'gpt-4', apiKey: 'sk' }],
    ['the key loses its double quotes', { openAiKey: '"sk-q"', selectedModel: 'gpt-4' }, { model: 'gpt-4', apiKey: 'sk-q' }],
    [
      'LM Studio with its URL as stored',
      { lmStudioUrl: 'http://localhost:1234/', selectedModel: 'lm-studio' },
      { model: 'lm-studio', apiKey: LM_STUDIO_PLACEHOLDER_KEY, baseUrl: 'http://localhost:1234/' },
    ],
    ['an OpenAI model without a key, LM Studio configured', { lmStudioUrl: 'http://x', selectedModel: 'gpt-4' }, null],
    ['LM Studio without a URL', { openAiKey: 'sk', selectedModel: 'lm-studio' }, null],
    ['a model that is not in the catalogue', { openAiKey: 'sk', selectedModel: 'gpt-5' }, null],
  ])('%s', (_case, settings, expected) => {
    withSettings(settings);
    expect(resolveProvider()).toEqual(expected);
  });

  it('leaves the stored key as it was', () => {
    withSettings({ openAiKey: '"sk"', selectedModel: 'gpt-4' });
    expect(resolveProvider()?.apiKey).toBe('sk');
    expect(configManager.get('openAiKey')).toBe('"sk"');
  });
});
