// The settings as the earlier version kept them, one key-value store entry each.
import { host } from '../bridge/host';
import type { SettingsKey } from './document';
import { jsonErrorPlace } from './unusableConfig';

export const legacyKeys = [
  'open-ai-key',
  'lm-studio-config',
  'selected-model',
  'active-database',
  'auto-fix-queries',
  'databases',
] as const;

const legacyTextKeys: readonly [(typeof legacyKeys)[number], SettingsKey][] = [
  ['open-ai-key', 'openAiKey'],
  ['lm-studio-config', 'lmStudioUrl'],
  ['selected-model', 'selectedModel'],
  ['active-database', 'activeDatabaseId'],
];

function withoutQuotes(text: string): string {
  return text.replaceAll('"', '');
}

// The document as the earlier version kept it, key by key. Absent keys stay
// absent so that validation fills in the defaults.
export async function readLegacySettings(): Promise<Record<string, unknown>> {
  const store = host().store;
  const legacy: Record<string, unknown> = {};
  for (const [legacyKey, key] of legacyTextKeys) {
    const value = await store.get(legacyKey);
    if (value !== null) legacy[key] = withoutQuotes(value);
  }
  const autoFix = await store.get('auto-fix-queries');
  if (autoFix !== null && withoutQuotes(autoFix) !== '') legacy['autoFixQueries'] = withoutQuotes(autoFix) === 'true';
  const databases = await store.get('databases');
  if (databases !== null && databases !== '') {
    try {
      legacy['databases'] = JSON.parse(databases) as unknown;
    } catch {
      throw new Error(`the earlier "databases" value is not JSON at ${jsonErrorPlace(databases)}`);
    }
  }
  return legacy;
}
