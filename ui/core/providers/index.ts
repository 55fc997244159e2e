// The model providers, one entry per family: the settings that configure it,
// where its API lives, which of its models to offer, and the request shape its
// models take at first.
import { buildSettings } from '../common/buildSettings';
import type { Settings } from '../settings/document';
import type { RequestShape } from './requestBody';
import { OUTPUT_LIMIT, REASONING_OUTPUT_LIMIT, SAMPLING_PARAMS } from './requestBody';

export type ProviderId = 'oai' | 'lm_studio' | 'compatible';

export type ProviderSettings = Pick<Settings, 'openAiKey' | 'lmStudioUrl' | 'compatibleUrl' | 'compatibleKey'>;

export type ContextSettingKey = 'openAiContextTokens' | 'lmStudioContextTokens' | 'compatibleContextTokens';

export interface ProviderConnection {
  // The API's base URL, to which "/chat/completions" and "/models" are appended.
  apiBaseUrl: string;
  apiKey: string;
}

export interface ModelEntry {
  id: string;
  created?: number;
  // The context window in tokens, where the list says it.
  contextTokens?: number;
}

export interface ProviderFamily {
  id: ProviderId;
  label: string;
  // How a sentence names it: "OpenAI refused the request (401): ...".
  who: string;
  // A local server: when it reports exactly one model, that one is used unless one was picked.
  local: boolean;
  settingKeys: readonly (keyof ProviderSettings)[];
  // The setting holding the context window of models whose list entry names none.
  contextSetting: ContextSettingKey;
  connection(settings: ProviderSettings): ProviderConnection | null;
  // The models to offer, in the order to offer them.
  offered(models: readonly ModelEntry[]): string[];
  firstShape(model: string): RequestShape;
  outputLimit(model: string): number;
}

// LM Studio takes no key, but the worker sends one: any text does for it.
export const PLACEHOLDER_KEY = 'lm-studio';

export function isConfigured(setting: string | null): setting is string {
  return setting !== null && setting !== '';
}

function withoutTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

// LM Studio's address without the API's own "/v1", which is added to it: an
// address copied from LM Studio's server page ("http://localhost:1234/v1")
// means the same server, not ".../v1/v1".
export function lmStudioAddress(text: string): string {
  return withoutTrailingSlashes(withoutTrailingSlashes(text.trim()).replace(/\/v1$/i, ''));
}

// OpenAI's list holds every model of the account: only those that chat are offered.
const OPENAI_CHAT = /^(gpt-|o\d|chatgpt-)/;
const OPENAI_NOT_CHAT =
  /(embedding|whisper|tts|dall-e|davinci|babbage|moderation|audio|realtime|transcribe|image|search|computer-use|instruct|codex)/;
// Families that refuse sampling parameters other than the defaults and take
// `max_completion_tokens` only.
const OPENAI_REASONING = /^(o\d|gpt-5)/;

export function isOpenAiChatModel(id: string): boolean {
  return OPENAI_CHAT.test(id) && !OPENAI_NOT_CHAT.test(id);
}

const openAi: ProviderFamily = {
  id: 'oai',
  label: 'OpenAI',
  who: 'OpenAI',
  local: false,
  settingKeys: ['openAiKey'],
  contextSetting: 'openAiContextTokens',
  connection: ({ openAiKey }) =>
    isConfigured(openAiKey)
      ? { apiBaseUrl: `${buildSettings.openAiBaseUrl}/v1`, apiKey: openAiKey.replaceAll('"', '') }
      : null,
  offered: (models) =>
    models
      .filter((model) => isOpenAiChatModel(model.id))
      .sort((a, b) => (b.created ?? 0) - (a.created ?? 0) || a.id.localeCompare(b.id))
      .map((model) => model.id),
  firstShape: (model) => ({
    limitParam: 'max_completion_tokens',
    dropped: OPENAI_REASONING.test(model) ? [...SAMPLING_PARAMS] : [],
  }),
  outputLimit: (model) => (OPENAI_REASONING.test(model) ? REASONING_OUTPUT_LIMIT : OUTPUT_LIMIT),
};

const byName = (models: readonly ModelEntry[]) => models.map((model) => model.id).sort((a, b) => a.localeCompare(b));

const lmStudio: ProviderFamily = {
  id: 'lm_studio',
  label: 'LM Studio',
  who: 'LM Studio',
  local: true,
  settingKeys: ['lmStudioUrl'],
  contextSetting: 'lmStudioContextTokens',
  // The address with "/v1" after it.
  connection: ({ lmStudioUrl }) =>
    isConfigured(lmStudioUrl) ? { apiBaseUrl: `${lmStudioAddress(lmStudioUrl)}/v1`, apiKey: PLACEHOLDER_KEY } : null,
  offered: byName,
  firstShape: () => ({ limitParam: 'max_tokens', dropped: [] }),
  outputLimit: () => OUTPUT_LIMIT,
};

const compatible: ProviderFamily = {
  id: 'compatible',
  label: 'OpenAI-compatible server',
  who: 'The server',
  local: true,
  settingKeys: ['compatibleUrl', 'compatibleKey'],
  contextSetting: 'compatibleContextTokens',
  // The base URL as the server documents it ("http://localhost:11434/v1").
  connection: ({ compatibleUrl, compatibleKey }) =>
    isConfigured(compatibleUrl)
      ? {
          apiBaseUrl: withoutTrailingSlashes(compatibleUrl),
          apiKey: isConfigured(compatibleKey) ? compatibleKey : PLACEHOLDER_KEY,
        }
      : null,
  offered: byName,
  firstShape: () => ({ limitParam: 'max_tokens', dropped: [] }),
  outputLimit: () => OUTPUT_LIMIT,
};

export const providers: readonly ProviderFamily[] = [openAi, lmStudio, compatible];

export function providerById(id: ProviderId): ProviderFamily {
  const family = providers.find((candidate) => candidate.id === id);
  if (!family) throw new Error(`unknown provider ${id}`);
  return family;
}

export function isProviderId(value: unknown): value is ProviderId {
  return providers.some((family) => family.id === value);
}

// The context window a list entry reports: OpenRouter's `context_length`
// (https://openrouter.ai/docs/api-reference/list-available-models), vLLM's
// `max_model_len`, LM Studio's `max_context_length`, or a top provider's.
function contextOf(item: Record<string, unknown>): number | null {
  const top = item['top_provider'] as Record<string, unknown> | undefined;
  for (const value of [item['context_length'], item['max_model_len'], item['max_context_length'], top?.['context_length']]) {
    if (typeof value === 'number' && Number.isInteger(value) && value > 0) return value;
  }
  return null;
}

// The models of a /models answer: OpenAI's {"data": [...]}, or a bare list.
export function parseModelList(text: string): ModelEntry[] {
  const document: unknown = JSON.parse(text);
  const record = document as { data?: unknown; models?: unknown } | null;
  const list: unknown = Array.isArray(document) ? document : (record?.data ?? record?.models);
  if (!Array.isArray(list)) throw new Error('the model list is not in the expected form');
  const entries: ModelEntry[] = [];
  for (const item of list as unknown[]) {
    const id = (item as { id?: unknown } | null)?.id;
    const created = (item as { created?: unknown } | null)?.created;
    if (typeof id !== 'string' || id === '') continue;
    const entry: ModelEntry = typeof created === 'number' ? { id, created } : { id };
    const contextTokens = contextOf(item as Record<string, unknown>);
    if (contextTokens !== null) entry.contextTokens = contextTokens;
    entries.push(entry);
  }
  return entries;
}
