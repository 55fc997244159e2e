// Settings that were not saved: what the user is told about a write that
// failed, shown until dismissed. The change itself stays in use for this run.
import { errorMessage } from './log';
import type { SettingsKey } from './settings';

// The write reached config.json, but the credential store refused the secrets.
export class SecretsNotSavedError extends Error {
  constructor(override readonly cause: unknown) {
    super(`the secrets were not saved: ${errorMessage(cause)}`);
    this.name = 'SecretsNotSavedError';
  }
}

// What each setting is called where the user reads about it.
const settingNames: Record<SettingsKey | 'analytics', string> = {
  databases: 'The database connections',
  autoFixQueries: 'The auto-fix setting',
  lmStudioUrl: 'The LM Studio URL',
  openAiKey: 'The OpenAI API key',
  selectedModel: 'The selected model',
  activeDatabaseId: 'The selected database',
  queryInputValue: 'The SQL text',
  questionInputValue: 'The question',
  analytics: 'The "Help improve Corvane" setting',
};

export type SavedThing = SettingsKey | 'analytics';

export function saveFailureText(what: SavedThing, error: unknown): string {
  if (error instanceof SecretsNotSavedError) {
    return `Passwords and the API key were not saved: the credential store failed (${errorMessage(error.cause)}). They are kept only until Corvane closes.`;
  }
  return `${settingNames[what]} was not saved: ${errorMessage(error)}. The change is kept only until Corvane closes.`;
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
