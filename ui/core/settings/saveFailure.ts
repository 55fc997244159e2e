// Settings that were not saved: what the user is told about a write that
// failed, shown until dismissed. The change itself stays in use for this run.
import { errorMessage } from '../common/log';
import type { SettingsKey } from './document';

// The credential store refused the secrets of a save, which then wrote nothing.
export class SecretsNotSavedError extends Error {
  constructor(override readonly cause: unknown) {
    super(`the secrets were not saved: ${errorMessage(cause)}`);
    this.name = 'SecretsNotSavedError';
  }
}

// What each setting is called where the user reads about it.
const settingNames: Record<SettingsKey | 'analytics', string> = {
  databases: 'the database connections',
  autoFixQueries: 'the auto-fix setting',
  lmStudioUrl: 'the LM Studio URL',
  openAiKey: 'the OpenAI API key',
  selectedModel: 'the selected model',
  activeDatabaseId: 'the selected database',
  queryInputValue: 'the SQL text',
  questionInputValue: 'the question',
  resultRowLimit: 'the row limit',
  resultSizeLimitMb: 'the size limit',
  connectTimeoutSeconds: 'the connect timeout',
  selectedProvider: 'the selected model',
  compatibleUrl: 'the OpenAI-compatible server URL',
  compatibleKey: 'the OpenAI-compatible server key',
  openAiContextTokens: "OpenAI's context window",
  lmStudioContextTokens: "LM Studio's context window",
  compatibleContextTokens: "the OpenAI-compatible server's context window",
  pinnedTables: 'the pinned tables',
  repairRounds: 'the repair rounds',
  analytics: 'the "Help improve Corvane" setting',
};

export type SavedThing = SettingsKey | 'analytics';

export function saveFailureText(what: SavedThing, error: unknown): string {
  // A save whose secrets cannot be stored saves nothing, so the two never part.
  if (error instanceof SecretsNotSavedError) {
    return `Not saved: ${settingNames[what]} (the credential store failed: ${errorMessage(error.cause)}). The change is kept only until Corvane closes.`;
  }
  return `Not saved: ${settingNames[what]} (${errorMessage(error)}). The change is kept only until Corvane closes.`;
}

type Listener = () => void;

let shown: string | null = null;
const listeners = new Set<Listener>();

function tell(): void {
  for (const listener of [...listeners]) listener();
}

export const saveFailure = {
  get: (): string | null => shown,
  subscribe: (listener: Listener): (() => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
  report(what: SavedThing, error: unknown): void {
    shown = saveFailureText(what, error);
    tell();
  },
  dismiss(): void {
    shown = null;
    tell();
  },
};
