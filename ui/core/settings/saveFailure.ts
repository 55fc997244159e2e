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
  examplesFromHistory: 'the examples-from-history setting',
  analytics: 'the "Help improve Corvane" setting',
};

export type SavedThing = SettingsKey | 'analytics';

// "a", "a and b", "a, b and c".
function listed(names: readonly string[]): string {
  return names.length < 2 ? (names[0] ?? '') : `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
}

// What failed together (one write of several settings) is told in one notice.
export function saveFailureText(what: SavedThing | readonly SavedThing[], error: unknown): string {
  const names = listed((typeof what === 'string' ? [what] : what).map((thing) => settingNames[thing]));
  // A save whose secrets cannot be stored saves nothing, so the two never part.
  if (error instanceof SecretsNotSavedError) {
    return `Not saved: ${names} (the credential store failed: ${errorMessage(error.cause)}). The change is kept only until Corvane closes.`;
  }
  return `Not saved: ${names} (${errorMessage(error)}). The change is kept only until Corvane closes.`;
}

type Listener = () => void;

// The failure shown and what it is about: a later save of all of that which
// goes through makes it untrue.
let shown: { error: unknown; what: SavedThing[] } | null = null;
const listeners = new Set<Listener>();

function tell(): void {
  for (const listener of [...listeners]) listener();
}

let shownText: string | null = null;
function show(next: typeof shown): void {
  shown = next;
  shownText = next === null ? null : saveFailureText(next.what, next.error);
  tell();
}

export const saveFailure = {
  get: (): string | null => shownText,
  subscribe: (listener: Listener): (() => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
  report(what: SavedThing, error: unknown): void {
    // The same failure of one write, told for each setting it held.
    if (shown !== null && shown.error === error) {
      if (!shown.what.includes(what)) show({ error, what: [...shown.what, what] });
      return;
    }
    show({ error, what: [what] });
  },
  // A save of `what` went through: the notice no longer speaks of it.
  saved(what: SavedThing): void {
    if (shown === null || !shown.what.includes(what)) return;
    const rest = shown.what.filter((thing) => thing !== what);
    show(rest.length === 0 ? null : { error: shown.error, what: rest });
  },
  dismiss(): void {
    show(null);
  },
};
