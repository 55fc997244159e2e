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
  selectedProvider: 'the selected model',
  compatibleUrl: 'the OpenAI-compatible server URL',
  compatibleKey: 'the OpenAI-compatible server key',
  openAiContextTokens: "OpenAI's context window",
  lmStudioContextTokens: "LM Studio's context window",
  compatibleContextTokens: "the OpenAI-compatible server's context window",
  pinnedTables: 'the pinned tables',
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
// What the shown notice is about: a later save of it that goes through makes it untrue.
let shownFor: SavedThing | null = null;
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
    shownFor = what;
    tell();
  },
  // A save of `what` went through: a notice that it was not saved goes.
  saved(what: SavedThing): void {
    if (shownFor === what) saveFailure.dismiss();
  },
  dismiss(): void {
    shown = null;
    shownFor = null;
    tell();
  },
};
