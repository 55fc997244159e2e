// The models each configured provider reports, asked for through the worker at
// start, when a provider's setting is saved, and when the model select opens
// on a list older than a few minutes. The last lists are kept in the key-value
// store, so that the select works offline.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { errorMessage, logError } from '../common/log';
import {
  isProviderId,
  parseModelList,
  providers,
  type ProviderConnection,
  type ProviderFamily,
  type ProviderId,
} from '../providers';
import { refusalMessage, statusOfWorkerFailure } from '../providers/errors';
import { configManager } from '../settings/configManager';

export interface ProviderModels {
  models: string[];
  // When the list was last received (ms since the epoch); null: never.
  fetchedAt: number | null;
  // Why the last attempt failed, or null.
  error: string | null;
  // The context windows the list reports, by model.
  contextTokens?: Record<string, number>;
  // The API base URL the list came from; absent in lists kept by earlier versions.
  source?: string;
}

export type DirectoryState = Record<ProviderId, ProviderModels>;

export const MODEL_LISTS_KEY = 'provider-models';
export const STALE_AFTER_MS = 5 * 60 * 1000;

function emptyState(): DirectoryState {
  const empty = (): ProviderModels => ({ models: [], fetchedAt: null, error: null });
  return { oai: empty(), lm_studio: empty(), compatible: empty() };
}

export interface OfferedModels {
  models: string[];
  contextTokens: Record<string, number>;
}

// One worker run of listModels; the models to offer, or the failure in words.
// A server that accepts the connection but sends nothing gives up after
// `idleTimeoutSeconds` when given.
export async function fetchModels(
  family: ProviderFamily,
  connection: ProviderConnection,
  idleTimeoutSeconds?: number,
): Promise<OfferedModels> {
  const env: Record<string, string> = { CMD_TO_RUN: 'listModels', API_BASE_URL: connection.apiBaseUrl, API_KEY: connection.apiKey };
  if (idleTimeoutSeconds !== undefined) env['IDLE_TIMEOUT_SECONDS'] = String(idleTimeoutSeconds);
  const { code, stdout, stderr } = await host().helper.execute(SIDECAR_PROGRAM, { args: [], env });
  if (code !== 0) {
    const status = statusOfWorkerFailure(stderr);
    if (status !== null) throw new Error(refusalMessage(family.who, status, stdout));
    throw new Error(stderr !== '' ? stderr : `Could not list the models (code: ${code ?? 'null'})`);
  }
  const entries = parseModelList(stdout);
  const models = family.offered(entries);
  const contextTokens: Record<string, number> = {};
  for (const entry of entries) {
    if (entry.contextTokens !== undefined && models.includes(entry.id)) contextTokens[entry.id] = entry.contextTokens;
  }
  return { models, contextTokens };
}

// What a list is asked with: the address and the key (a key may see other models).
function askedWith(connection: ProviderConnection): string {
  return JSON.stringify([connection.apiBaseUrl, connection.apiKey]);
}

interface Request {
  asked: string;
  run: Promise<ProviderModels>;
}

export class ModelDirectory {
  private state: DirectoryState = emptyState();
  private readonly listeners = new Set<() => void>();
  // The request whose answer counts, per provider.
  private readonly inFlight = new Map<ProviderId, Request>();
  private stopWatching: (() => void)[] = [];

  getSnapshot = (): DirectoryState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  models(id: ProviderId): ProviderModels {
    return this.state[id];
  }

  // The kept lists, then fresh ones; a saved provider setting asks again.
  async start(): Promise<void> {
    await this.restore();
    for (const family of providers) {
      for (const key of family.settingKeys) {
        this.stopWatching.push(configManager.watch(key, () => void this.refresh(family.id)));
      }
    }
    await Promise.all(providers.map((family) => this.refresh(family.id)));
  }

  stop(): void {
    for (const stop of this.stopWatching.splice(0)) stop();
  }

  refreshIfStale(now: number = Date.now()): void {
    for (const family of providers) {
      const fetchedAt = this.state[family.id].fetchedAt;
      if (fetchedAt === null || now - fetchedAt > STALE_AFTER_MS) void this.refresh(family.id);
    }
  }

  // Asks the provider now with its settings as they are now. A request
  // under way with the same settings is shared; one made with earlier
  // settings (another address or key) no longer counts: its answer is dropped,
  // and whoever waits for it gets the newer answer. A provider that is not
  // configured offers nothing.
  refresh(id: ProviderId): Promise<ProviderModels> {
    const family = providers.find((candidate) => candidate.id === id)!;
    const connection = family.connection(configManager.config);
    if (!connection) {
      this.inFlight.delete(id);
      this.update(id, { models: [], fetchedAt: null, error: null });
      return Promise.resolve(this.state[id]);
    }
    const asked = askedWith(connection);
    const running = this.inFlight.get(id);
    if (running?.asked === asked) return running.run;
    // Another server's list is not offered while this one's is on its way.
    const { source } = this.state[id];
    if (source !== undefined && source !== connection.apiBaseUrl) {
      this.update(id, { models: [], fetchedAt: null, error: null });
    }
    const request: Request = { asked, run: Promise.resolve(this.state[id]) };
    request.run = fetchModels(family, connection).then(
      ({ models, contextTokens }) =>
        this.settle(id, request, () => ({
          models,
          contextTokens,
          fetchedAt: Date.now(),
          error: null,
          source: connection.apiBaseUrl,
        })),
      (error: unknown) =>
        this.settle(id, request, () => {
          logError(`The models of ${family.label} could not be listed: ${errorMessage(error)}`);
          return { ...this.state[id], error: errorMessage(error) };
        }),
    );
    this.inFlight.set(id, request);
    return request.run;
  }

  // The answer of a request that still counts becomes the provider's list;
  // a superseded one is dropped for the answer that counts now.
  private settle(id: ProviderId, request: Request, next: () => ProviderModels): Promise<ProviderModels> | ProviderModels {
    const current = this.inFlight.get(id);
    if (current !== request) return current ? current.run : this.state[id];
    this.inFlight.delete(id);
    return this.update(id, next());
  }

  private async restore(): Promise<void> {
    try {
      const text = await host().store.get(MODEL_LISTS_KEY);
      if (text === null) return;
      const kept = JSON.parse(text) as Record<
        string,
        { models?: unknown; fetchedAt?: unknown; contextTokens?: unknown; source?: unknown }
      >;
      const state = emptyState();
      for (const [id, entry] of Object.entries(kept)) {
        if (!isProviderId(id) || !Array.isArray(entry.models)) continue;
        state[id] = {
          models: entry.models.filter((model): model is string => typeof model === 'string'),
          fetchedAt: typeof entry.fetchedAt === 'number' ? entry.fetchedAt : null,
          error: null,
          ...(typeof entry.source === 'string' ? { source: entry.source } : {}),
          contextTokens: Object.fromEntries(
            Object.entries((entry.contextTokens ?? {}) as Record<string, unknown>).filter(
              (pair): pair is [string, number] => typeof pair[1] === 'number',
            ),
          ),
        };
      }
      this.state = state;
      this.notify();
    } catch (error) {
      logError(`The kept model lists could not be read: ${errorMessage(error)}`);
    }
  }

  private update(id: ProviderId, models: ProviderModels): ProviderModels {
    this.state = { ...this.state, [id]: models };
    this.notify();
    const kept = Object.fromEntries(
      Object.entries(this.state).map(([key, value]) => [
        key,
        {
          models: value.models,
          fetchedAt: value.fetchedAt,
          contextTokens: value.contextTokens ?? {},
          ...(value.source !== undefined ? { source: value.source } : {}),
        },
      ]),
    );
    host()
      .store.set(MODEL_LISTS_KEY, JSON.stringify(kept))
      .catch((error: unknown) => logError(`The model lists could not be kept: ${errorMessage(error)}`));
    return models;
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export const modelDirectory = new ModelDirectory();
