// Which model generation uses: the title bar's pick (a provider and one of the
// models it reports), checked against what the provider offers now.
import { modelDirectory, type DirectoryState } from './modelDirectory';
import {
  isConfigured,
  isProviderId,
  providerById,
  providers,
  type ProviderConnection,
  type ProviderFamily,
  type ProviderId,
  type ProviderSettings,
} from '../providers';
import { configManager } from '../settings/configManager';
import { secretEntryOf } from '../settings/secrets';
import { whenSecretsRead } from '../settings/storage';
import type { Settings } from '../settings/document';
import { failureText } from '../common/failures';

export { isConfigured } from '../providers';

// Earlier versions stored this id for LM Studio: the model the server has loaded.
export const LEGACY_LM_STUDIO_MODEL = 'lm-studio';

export interface Selection {
  provider: ProviderId;
  // Empty: no model picked by hand; a local server's only model is used.
  model: string;
}

type SelectionSettings = Pick<Settings, 'selectedProvider' | 'selectedModel'>;

// The user's own pick, or null where none is stored (a new install). Files of
// earlier versions name no provider: "lm-studio" meant LM Studio, any other
// model OpenAI, the default they were written with included.
export function storedPick({ selectedProvider, selectedModel }: SelectionSettings): Selection | null {
  if (isProviderId(selectedProvider)) return { provider: selectedProvider, model: selectedModel };
  if (selectedModel === LEGACY_LM_STUDIO_MODEL) return { provider: 'lm_studio', model: '' };
  if (selectedModel !== '') return { provider: 'oai', model: selectedModel };
  return null;
}

// What a provider offers first: a local server's own entry (the model it has
// loaded), else the first model of its list; 'unknown' while its list has
// never come, 'none' when it came empty or could not be had.
function firstOffered(family: ProviderFamily, directory: DirectoryState): Selection | 'unknown' | 'none' {
  if (family.local) return { provider: family.id, model: '' };
  const { models, fetchedAt, error } = directory[family.id];
  const first = models[0];
  if (first !== undefined) return { provider: family.id, model: first };
  return fetchedAt === null && error === null ? 'unknown' : 'none';
}

// The model generation uses and the title bar shows: the user's pick while its
// provider is configured; else (no pick yet, or its provider was deleted)
// the first model that the configured providers offer, in the providers'
// order (a provider whose list came empty is passed over; one whose list is
// still to come is waited for, so the choice does not change under the user).
// The pick stays stored, and counts again once its provider is back. Null:
// nothing to offer yet.
export function effectiveSelection(settings: ProviderSettings & SelectionSettings, directory: DirectoryState): Selection | null {
  const pick = storedPick(settings);
  if (pick !== null) {
    const family = providerById(pick.provider);
    if (family.connection(settings) !== null && (pick.model !== '' || family.local)) return pick;
  }
  for (const family of providers) {
    if (family.connection(settings) === null) continue;
    const first = firstOffered(family, directory);
    if (first === 'unknown') return null;
    if (first !== 'none') return first;
  }
  return null;
}

// The model select's value for a selection, and back.
export function selectionValue({ provider, model }: Selection): string {
  return `${provider}|${model}`;
}

export function parseSelectionValue(value: string): Selection | null {
  const bar = value.indexOf('|');
  const provider = value.slice(0, bar);
  return bar > 0 && isProviderId(provider) ? { provider, model: value.slice(bar + 1) } : null;
}

export function isProviderConfigured(family: ProviderFamily, settings: Settings): boolean {
  return family.connection(settings) !== null;
}

export function anyProviderConfigured(settings: Pick<Settings, 'openAiKey' | 'lmStudioUrl' | 'compatibleUrl'>): boolean {
  return isConfigured(settings.openAiKey) || isConfigured(settings.lmStudioUrl) || isConfigured(settings.compatibleUrl);
}

export interface ResolvedModel {
  family: ProviderFamily;
  connection: ProviderConnection;
  model: string;
}

export const NOT_CONFIGURED = failureText({ kind: 'providerNotConfigured' });

function serverName(family: ProviderFamily, connection: ProviderConnection): string {
  return family.id === 'lm_studio' ? `LM Studio at ${connection.apiBaseUrl.replace(/\/v1$/, '')}` : `the server at ${connection.apiBaseUrl}`;
}

// Where nothing is offered yet, the lists of the configured providers that
// have none are asked for; the first model offered then is the one.
async function firstListedSelection(settings: Settings): Promise<Selection> {
  const unlisted = providers.filter(
    (family) => family.connection(settings) !== null && modelDirectory.models(family.id).models.length === 0,
  );
  const lists = await Promise.all(unlisted.map((family) => modelDirectory.refresh(family.id)));
  const selection = effectiveSelection(settings, modelDirectory.getSnapshot());
  if (selection !== null) return selection;
  const failure = lists.find((list) => list.error !== null)?.error;
  if (failure) throw new Error(failure);
  const silent = providers.find((family) => family.connection(settings) !== null)!;
  throw new Error(failureText({ kind: 'noModelOffered', who: silent.who }));
}

// The provider and model generation uses now, or an error saying what to do.
export async function resolveModel(): Promise<ResolvedModel> {
  // Never a request without the keys the credential store holds, nor a
  // provider taken for unconfigured while its key is still being read.
  await whenSecretsRead(providers.flatMap((family) => family.settingKeys.flatMap((key) => secretEntryOf(key) ?? [])));
  const settings = configManager.config;
  if (!anyProviderConfigured(settings)) throw new Error(NOT_CONFIGURED);
  const selection = effectiveSelection(settings, modelDirectory.getSnapshot()) ?? (await firstListedSelection(settings));
  const family = providerById(selection.provider);
  const connection = family.connection(settings);
  if (!connection) throw new Error(NOT_CONFIGURED);
  if (selection.model === '') {
    const listed = await modelDirectory.refresh(family.id);
    if (listed.error !== null) throw new Error(listed.error);
    if (listed.models.length === 0) {
      throw new Error(failureText({ kind: 'noModelLoaded', server: serverName(family, connection) }));
    }
    if (listed.models.length > 1) {
      throw new Error(failureText({ kind: 'severalModels', server: serverName(family, connection) }));
    }
    return { family, connection, model: listed.models[0]! };
  }
  const listed = modelDirectory.models(family.id);
  if (listed.fetchedAt !== null && listed.error === null && !listed.models.includes(selection.model)) {
    const offeredBy = family.id === 'compatible' ? 'the server' : family.label;
    throw new Error(failureText({ kind: 'modelWithdrawn', model: selection.model, offeredBy }));
  }
  return { family, connection, model: selection.model };
}

// The model's context window: what its provider's list says, else the
// provider's setting.
export function contextWindow(family: ProviderFamily, model: string): number {
  return modelDirectory.models(family.id).contextTokens?.[model] ?? configManager.get(family.contextSetting);
}

export { providers };
