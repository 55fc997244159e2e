// The fixed list of language models and the provider settings they need.
import { configManager } from './settings';

export type ProviderId = 'oai' | 'lm_studio';

export interface CatalogueEntry {
  label: string;
  id: string;
  provider: ProviderId;
}

export const ModelCatalogue: readonly CatalogueEntry[] = [
  { label: 'GPT-3.5', id: 'gpt-3.5-turbo-1106', provider: 'oai' },
  { label: 'GPT-4', id: 'gpt-4', provider: 'oai' },
  { label: 'GPT-4 Turbo', id: 'gpt-4-1106-preview', provider: 'oai' },
  { label: 'LM Studio', id: 'lm-studio', provider: 'lm_studio' },
];

// LM Studio takes no key, but the worker refuses to send an empty one.
export const LM_STUDIO_PLACEHOLDER_KEY = 'lm-studio';

export interface ProviderConfig {
  model: string;
  apiKey: string;
  baseUrl?: string;
}

export function isConfigured(setting: string | null): setting is string {
  return setting !== null && setting !== '';
}

export function isModelAvailable(entry: CatalogueEntry, openAiKey: string | null, lmStudioUrl: string | null): boolean {
  return entry.provider === 'oai' ? isConfigured(openAiKey) : isConfigured(lmStudioUrl);
}

// No fallback from one provider to the other: the selection alone decides.
export function resolveProvider(): ProviderConfig | null {
  const entry = ModelCatalogue.find((candidate) => candidate.id === configManager.get('selectedModel'));
  if (!entry) return null;
  if (entry.provider === 'oai') {
    const key = configManager.get('openAiKey');
    return isConfigured(key) ? { model: entry.id, apiKey: key.replaceAll('"', '') } : null;
  }
  const url = configManager.get('lmStudioUrl');
  return isConfigured(url) ? { model: entry.id, apiKey: LM_STUDIO_PLACEHOLDER_KEY, baseUrl: url } : null;
}
