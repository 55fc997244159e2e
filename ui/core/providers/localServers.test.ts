import { describe, expect, test } from 'vitest';

import {
  firstChatModel,
  LOCAL_SERVERS,
  localServerConnection,
  offerText,
  settingsToUse,
  type LocalServer,
} from './localServers';

const server = (name: string): LocalServer => LOCAL_SERVERS.find((known) => known.name === name)!;

describe('local model servers', () => {
  test.each([
    { name: 'Ollama', apiBaseUrl: 'http://localhost:11434/v1' },
    { name: 'LM Studio', apiBaseUrl: 'http://localhost:1234/v1' },
    { name: "llama.cpp's server", apiBaseUrl: 'http://localhost:8080/v1' },
    { name: 'vLLM', apiBaseUrl: 'http://localhost:8000/v1' },
  ])("$name's models are listed where its provider would list them", ({ name, apiBaseUrl }) => {
    expect(localServerConnection(server(name)).apiBaseUrl).toBe(apiBaseUrl);
  });

  test.each([
    { models: ['llama3.2', 'qwen2.5'], text: 'Use Ollama at localhost:11434 — 2 models' },
    { models: ['llama3.2'], text: 'Use Ollama at localhost:11434 — 1 model' },
  ])('is offered in words: $text', ({ models, text }) => {
    expect(offerText({ server: server('Ollama'), models })).toBe(text);
  });

  test.each([
    { models: ['nomic-embed-text', 'llama3.2'], first: 'llama3.2' },
    { models: ['bge-reranker', 'whisper-1', 'mistral'], first: 'mistral' },
    { models: ['text-embedding-nomic'], first: null },
    { models: [], first: null },
  ])('the first chat model of $models is $first', ({ models, first }) => {
    expect(firstChatModel(models)).toBe(first);
  });

  test('one click saves the server as its provider, with its first chat model picked', () => {
    expect(settingsToUse({ server: server('Ollama'), models: ['nomic-embed-text', 'llama3.2'] })).toEqual({
      compatibleUrl: 'http://localhost:11434/v1',
      compatibleKey: null,
      selectedProvider: 'compatible',
      selectedModel: 'llama3.2',
    });
    expect(settingsToUse({ server: server('LM Studio'), models: ['qwen2.5-7b-instruct'] })).toEqual({
      lmStudioUrl: 'http://localhost:1234',
      selectedProvider: 'lm_studio',
      selectedModel: 'qwen2.5-7b-instruct',
    });
    // A server with only embedding models is no chat provider.
    expect(settingsToUse({ server: server('vLLM'), models: ['bge-m3-embed'] })).toBeNull();
  });
});
