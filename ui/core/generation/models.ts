// Which model generation uses: the title bar's pick (a provider and one of the
// models it reports), checked against what the provider offers now.
import { modelDirectory } from './modelDirectory';
import {
  isConfigured,
  isProviderId,
  providerById,
  providers,
  type ProviderConnection,
  type ProviderFamily,
  type ProviderId,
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

export function currentSelection({ selectedProvider, selectedModel }: SelectionSettings): Selection {
  if (isProviderId(selectedProvider)) return { provider: selectedProvider, model: selectedModel };
  if (selectedModel === LEGACY_LM_STUDIO_MODEL) return { provider: 'lm_studio', model: '' };
  return { provider: 'oai', model: selectedModel };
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

// The provider and model generation uses now, or an error saying what to do.
export async function resolveModel(): Promise<ResolvedModel> {
  const selection = currentSelection(configManager.config);
  const family = providerById(selection.provider);
  // Never a request without the key the credential store holds.
  await whenSecretsRead(family.settingKeys.flatMap((key) => secretEntryOf(key) ?? []));
  const connection = family.connection(configManager.config);
  if (!connection) throw new Error(NOT_CONFIGURED);
  if (selection.model === '') {
    if (!family.local) throw new Error(failureText({ kind: 'noModelPicked' }));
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
