import { describe, expect, it } from 'vitest';

import { buildSettings } from '../common/buildSettings';
import { parseModelList, PLACEHOLDER_KEY, providerById, type ProviderSettings } from './index';

const none: ProviderSettings = { openAiKey: null, lmStudioUrl: null, compatibleUrl: null, compatibleKey: null };

describe('where each provider lives', () => {
  it.each([
    ['OpenAI', 'oai', { openAiKey: '"sk-1"' }, { apiBaseUrl: `${buildSettings.openAiBaseUrl}/v1`, apiKey: 'sk-1' }],
    ['LM Studio, /v1 after the address', 'lm_studio', { lmStudioUrl: 'http://localhost:1234' }, { apiBaseUrl: 'http://localhost:1234/v1', apiKey: PLACEHOLDER_KEY }],
    ['LM Studio, an address copied with its /v1', 'lm_studio', { lmStudioUrl: 'http://localhost:1234/v1' }, { apiBaseUrl: 'http://localhost:1234/v1', apiKey: PLACEHOLDER_KEY }],
    ['LM Studio, a trailing slash', 'lm_studio', { lmStudioUrl: 'http://localhost:1234/V1/' }, { apiBaseUrl: 'http://localhost:1234/v1', apiKey: PLACEHOLDER_KEY }],
    ['LM Studio behind a path', 'lm_studio', { lmStudioUrl: 'https://lab.example/lm/' }, { apiBaseUrl: 'https://lab.example/lm/v1', apiKey: PLACEHOLDER_KEY }],
    ['Ollama', 'compatible', { compatibleUrl: 'http://localhost:11434/v1' }, { apiBaseUrl: 'http://localhost:11434/v1', apiKey: PLACEHOLDER_KEY }],
    ['Ollama with a trailing slash', 'compatible', { compatibleUrl: 'http://localhost:11434/v1/' }, { apiBaseUrl: 'http://localhost:11434/v1', apiKey: PLACEHOLDER_KEY }],
    ['OpenRouter with its key', 'compatible', { compatibleUrl: 'https://openrouter.ai/api/v1', compatibleKey: 'sk-or-1' }, { apiBaseUrl: 'https://openrouter.ai/api/v1', apiKey: 'sk-or-1' }],
    ['Gemini', 'compatible', { compatibleUrl: 'https://generativelanguage.googleapis.com/v1beta/openai/', compatibleKey: 'g' }, { apiBaseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai', apiKey: 'g' }],
    ['nothing configured', 'compatible', { compatibleKey: 'k' }, null],
    ['an empty key counts as none', 'oai', { openAiKey: '' }, null],
  ] as const)('%s', (_case, id, settings, expected) => {
    expect(providerById(id).connection({ ...none, ...settings })).toEqual(expected);
  });
});

describe('the models offered', () => {
  it("OpenAI's chat models only, newest first", () => {
    const listed = parseModelList(
      JSON.stringify({
        object: 'list',
        data: [
          { id: 'gpt-4o', created: 1715367049 },
          { id: 'text-embedding-3-small', created: 1705948997 },
          { id: 'whisper-1', created: 1677532384 },
          { id: 'gpt-5', created: 1754425777 },
          { id: 'dall-e-3', created: 1698785189 },
          { id: 'tts-1', created: 1681940951 },
          { id: 'omni-moderation-latest', created: 1731689265 },
          { id: 'gpt-4o-audio-preview', created: 1727460443 },
          { id: 'gpt-4o-realtime-preview', created: 1727659998 },
          { id: 'o3-mini', created: 1737146383 },
          { id: 'gpt-image-1', created: 1745517030 },
          { id: 'babbage-002', created: 1692634615 },
        ],
      }),
    );
    expect(providerById('oai').offered(listed)).toEqual(['gpt-5', 'o3-mini', 'gpt-4o']);
  });

  it('a local server offers all it lists, by name', () => {
    const listed = parseModelList('{"object":"list","data":[{"id":"qwen2.5-coder:7b"},{"id":"llama3.2:latest"}]}');
    expect(providerById('compatible').offered(listed)).toEqual(['llama3.2:latest', 'qwen2.5-coder:7b']);
  });

  it.each([
    ['a bare list', '[{"id":"a"},{"id":""},{"name":"b"}]', [{ id: 'a' }]],
    ['no models', '{"object":"list","data":[]}', []],
  ])('%s', (_case, text, expected) => {
    expect(parseModelList(text)).toEqual(expected);
  });

  it('refuses an answer that is not a model list', () => {
    expect(() => parseModelList('{"error":"x"}')).toThrow('not in the expected form');
    expect(() => parseModelList('<html>')).toThrow();
  });
});
