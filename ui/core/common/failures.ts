// The words the page uses for a failure, by kind, in one place. A failure is
// a value; `failureText` says it. The words are part of what users (and
// tests) see: change them here or not at all.

export type Failure =
  | { kind: 'noActiveDatabase' }
  // The worker ended without printing an answer.
  | { kind: 'workerSilent'; program: string; code: number | null; signal: number | null }
  // A completion run that ended badly and said nothing.
  | { kind: 'generationFailed'; code: number | null }
  // A stream line that is not what the provider's protocol sends.
  | { kind: 'streamUnreadable'; line: string }
  | { kind: 'providerNotConfigured' }
  // `who` as a sentence starts with it: "OpenAI".
  | { kind: 'noModelOffered'; who: string }
  // `server` as a sentence names it: "LM Studio at …", "the server at …".
  | { kind: 'noModelLoaded'; server: string }
  | { kind: 'severalModels'; server: string }
  | { kind: 'modelWithdrawn'; model: string; offeredBy: string }
  | { kind: 'queryStopped' }
  | { kind: 'generationStopped' }
  | { kind: 'readOnlyRefusal'; statement: string; serverMessage: string }
  // "Test connection": the connection was not opened, or opened and then refused the test's questions.
  | { kind: 'connectionTestFailed'; connected: boolean; message: string }
  // The SQL editor's code, embedded in the app, did not load.
  | { kind: 'sqlEditorUnavailable'; reason: string }
  | { kind: 'unknown' };

const capitalized = (text: string) => text.replace(/^./, (c) => c.toUpperCase());

export function failureText(failure: Failure): string {
  switch (failure.kind) {
    case 'noActiveDatabase':
      return 'No active database';
    case 'workerSilent':
      if (failure.code === null && failure.signal !== null) {
        return `The worker (${failure.program}) was ended by signal ${failure.signal} without an answer`;
      }
      return `The worker (${failure.program}) ended with exit status ${failure.code ?? 'unknown'} without an answer`;
    case 'generationFailed':
      return `Could not generate query (code: ${failure.code ?? 'null'})`;
    case 'streamUnreadable':
      return `Error parsing: ${failure.line}`;
    case 'providerNotConfigured':
      return 'AI model provider is not configured correctly';
    case 'noModelOffered':
      return `${failure.who} lists no model to generate with. Configure another model provider in Settings.`;
    case 'noModelLoaded':
      return `No model is loaded on ${failure.server}. Load one there, then try again.`;
    case 'severalModels':
      return capitalized(`${failure.server} offers several models. Pick one in the title bar.`);
    case 'modelWithdrawn':
      return `The model ${failure.model} is no longer offered by ${failure.offeredBy}. Pick another model in the title bar.`;
    case 'queryStopped':
      return 'The query was stopped.';
    case 'generationStopped':
      return 'The generation was stopped. What the model had written so far stays in the SQL box.';
    case 'readOnlyRefusal':
      return (
        `This connection is read-only, so the server refused ${failure.statement} (${failure.serverMessage}). ` +
        'To allow changes, open Settings, edit this connection under Databases and turn on "Allow changes to data".'
      );
    case 'connectionTestFailed':
      return failure.connected
        ? `Connected, but the server refused the test: ${failure.message}`
        : `Could not connect: ${failure.message}`;
    case 'sqlEditorUnavailable':
      return `The SQL editor could not be loaded: ${failure.reason}. The SQL below can still be run, but not edited.`;
    case 'unknown':
      return 'Unknown error';
  }
}

// The first line of the error panel, by the form whose action failed.
export function failureHeading(formId: string): string {
  const doing = formId === 'sql' ? 'executing' : formId === 'fix' ? 'fixing' : formId === 'check' ? 'checking' : 'generating';
  return `Error ${doing} query:`;
}
