// Model servers people often run on their own machine, at the ports they
// listen on unless told otherwise, and the provider each is used as. Found
// ones are offered at first start as one click; nothing is configured, and no
// request is made to them beyond the list of models, until the user clicks.
import type { Settings } from '../settings/document';
import { providerById, type ProviderConnection } from './index';

export interface LocalServer {
  name: string;
  port: number;
  provider: 'lm_studio' | 'compatible';
}

export const LOCAL_SERVERS: readonly LocalServer[] = [
  { name: 'Ollama', port: 11434, provider: 'compatible' },
  { name: 'LM Studio', port: 1234, provider: 'lm_studio' },
  { name: "llama.cpp's server", port: 8080, provider: 'compatible' },
  { name: 'vLLM', port: 8000, provider: 'compatible' },
];

export interface FoundServer {
  server: LocalServer;
  models: string[];
}

// The provider setting's value for the server: LM Studio's address without
// its API's "/v1", the others' base URL as their documentation gives it.
export function localServerSetting(server: LocalServer, host = 'localhost'): string {
  const address = `http://${host}:${server.port}`;
  return server.provider === 'lm_studio' ? address : `${address}/v1`;
}

const NO_SETTINGS = { openAiKey: null, lmStudioUrl: null, compatibleUrl: null, compatibleKey: null };

// Where its models are listed, built as the provider builds it once configured.
export function localServerConnection(server: LocalServer, host = 'localhost'): ProviderConnection {
  const setting = localServerSetting(server, host);
  const settings =
    server.provider === 'lm_studio' ? { ...NO_SETTINGS, lmStudioUrl: setting } : { ...NO_SETTINGS, compatibleUrl: setting };
  const connection = providerById(server.provider).connection(settings);
  if (connection === null) throw new Error(`no connection for ${server.name}`);
  return connection;
}

const count = new Intl.NumberFormat('en-US');

export function offerText({ server, models }: FoundServer): string {
  const noun = models.length === 1 ? 'model' : 'models';
  return `Use ${server.name} at localhost:${server.port} — ${count.format(models.length)} ${noun}`;
}

// Servers list their embedding and speech models beside the chat ones.
const NOT_CHAT = /(embed|rerank|whisper|tts|clip)/i;

export function firstChatModel(models: readonly string[]): string | null {
  return models.find((model) => !NOT_CHAT.test(model)) ?? null;
}

type ProviderChoice = Partial<
  Pick<Settings, 'lmStudioUrl' | 'compatibleUrl' | 'compatibleKey' | 'selectedProvider' | 'selectedModel'>
>;

// The settings one click saves: the server as its provider, and its first
// chat model picked. Nothing when it offers no chat model.
export function settingsToUse(found: FoundServer): ProviderChoice | null {
  const model = firstChatModel(found.models);
  if (model === null) return null;
  const setting = localServerSetting(found.server);
  const provider =
    found.server.provider === 'lm_studio' ? { lmStudioUrl: setting } : { compatibleUrl: setting, compatibleKey: null };
  return { ...provider, selectedProvider: found.server.provider, selectedModel: model };
}
