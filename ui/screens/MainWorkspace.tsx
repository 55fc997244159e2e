// The screen where the work happens: the question form and the SQL form side
// by side, and below them the last result, the last failure or a quiet hint.
import './MainWorkspace.css';

import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { flushSync } from 'react-dom';

import { reportEvent } from '../core/analytics';
import { changesSchema, QueryGenerator, schemaIntrospector } from '../core/generation';
import { useActiveDatabaseId } from '../core/hooks';
import { errorMessage, logError } from '../core/log';
import { QueryResult } from '../core/queryResult';
import { configManager, saveSetting } from '../core/settings';
import { isRunAbandoned, queryRunner, QueryStoppedError } from '../core/workerBridge';
import { SchemaContextLine } from './SchemaContextLine';
import { Button } from './Button';
import { LogoMark } from './icons';
import {
  failureHeading,
  failureMessage,
  queryError,
  STOPPED_MESSAGE,
  useQueryError,
  type QueryFailure,
} from './queryError';
import { ResultsGrid } from './ResultsGrid';
import { Textarea } from './TextBox';

export interface QueryFormProps {
  id: string;
  label: string;
  placeholder?: string;
  value: string;
  onChange: (value: string) => void;
  buttonText: { ready: string; loading: string };
  onSubmit: () => Promise<unknown>;
  autoFocus: boolean;
  boxRef?: RefObject<HTMLTextAreaElement | null>;
  // Beside the label.
  action?: ReactNode;
  // While the action runs, the button offers this instead.
  stop?: { text: string; onStop: () => void };
  // Under the button.
  below?: ReactNode;
}

// Command+Return, and on Linux Control+Return, presses the form's button.
export function isSubmitChord(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey'>): boolean {
  return event.key === 'Enter' && (event.metaKey || event.ctrlKey);
}

// Runs a form's action: the failure, if any, goes to the error panel and the
// log. A run that a newer press superseded ends quietly.
export async function runFormAction(formId: string, action: () => Promise<unknown>, setBusy: (busy: boolean) => void) {
  setBusy(true);
  queryError.set(null);
  try {
    await action();
    setBusy(false);
  } catch (error) {
    if (error instanceof QueryStoppedError) {
      setBusy(false);
      queryError.set({ formId, message: STOPPED_MESSAGE, stopped: true });
      return;
    }
    if (isRunAbandoned(error)) return;
    setBusy(false);
    logError(failureHeading(formId), errorMessage(error));
    queryError.set({ formId, message: failureMessage(error) });
  }
}

export function QueryForm({ id, label, placeholder, value, onChange, buttonText, onSubmit, autoFocus, boxRef: givenBoxRef, action, stop, below }: QueryFormProps) {
  const [busy, setBusy] = useState(false);
  const ownBoxRef = useRef<HTMLTextAreaElement>(null);
  const boxRef = givenBoxRef ?? ownBoxRef;

  // A box focused on first show puts the caret after the text it brings back,
  // where the user goes on typing.
  useEffect(() => {
    const box = boxRef.current;
    if (autoFocus && box) box.setSelectionRange(box.value.length, box.value.length);
    // Only on first show: later focus changes are the user's.
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!isSubmitChord(event)) return;
    event.preventDefault();
    event.stopPropagation();
    // Always the form's own action, also while its button offers Stop: a new
    // generation takes the place of the one under way.
    event.currentTarget.form?.requestSubmit();
  };

  return (
    <form
      className="query-form"
      onSubmit={(event) => {
        event.preventDefault();
        void runFormAction(id, onSubmit, setBusy);
      }}
    >
      <div className="query-form-header">
        <label className="query-form-label" htmlFor={id}>
          {label}
        </label>
        {action}
      </div>
      <Textarea
        ref={boxRef}
        id={id}
        className="query-form-box"
        technical
        {...(placeholder !== undefined ? { placeholder } : {})}
        autoFocus={autoFocus}
        // Where the focus returns when the settings sheet closes over a workspace it did not open from.
        {...(autoFocus ? { 'data-initial-focus': '' } : {})}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {/* Two elements, never one changing its type: a press on Stop that ends
          the run at once must not find a submit button once it completes. */}
      {busy && stop ? (
        <Button key="stop" type="button" variant="primary" className="query-form-button" tabIndex={-1} onClick={stop.onStop}>
          {stop.text}
        </Button>
      ) : (
        <Button key="submit" type="submit" variant="primary" className="query-form-button" tabIndex={-1}>
          {busy ? buttonText.loading : buttonText.ready}
        </Button>
      )}
      {below}
    </form>
  );
}

export function ErrorPanel({ failure }: { failure: QueryFailure }) {
  if (failure.stopped) {
    return (
      <div className="error-panel error-panel--stopped selectable" role="status">
        <div className="error-panel-message">{failure.message}</div>
      </div>
    );
  }
  return (
    // Focusable, so that a long failure can be scrolled from the keyboard.
    <div className="error-panel selectable" role="alert" tabIndex={0}>
      <div>{failureHeading(failure.formId)}</div>
      <div className="error-panel-message">{failure.message}</div>
    </div>
  );
}

export function EmptyState() {
  return (
    <div className="empty-state">
      <LogoMark size={24} />
      <p>Once you execute a query, results will appear here.</p>
    </div>
  );
}

// Reads the active database's tables and columns again now; the next
// generation uses them. A failure goes to the error panel like a generation's.
export function RefreshSchemaButton() {
  const [busy, setBusy] = useState(false);
  const refresh = () =>
    runFormAction(
      'question',
      () => {
        schemaIntrospector.invalidate();
        return schemaIntrospector.getIntrospectedSchema();
      },
      setBusy,
    );
  return (
    <Button className="query-form-action" disabled={busy} onClick={() => void refresh()}>
      {busy ? 'Refreshing schema...' : 'Refresh schema'}
    </Button>
  );
}

interface ShownResult {
  result: QueryResult;
  // Each result gets a grid of its own, so dragged widths start over.
  serial: number;
}

// Whether a box shows the end of its text (within a line's slack).
function scrolledToEnd(box: HTMLTextAreaElement): boolean {
  return box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
}

// Replaces the box's text with `text` as one edit of the user's, so that Undo
// brings back `before`; where the browser refuses, the text is simply set.
function replaceAsOneEdit(box: HTMLTextAreaElement, before: string, text: string, setText: (text: string) => void) {
  const { selectionStart, selectionEnd } = box;
  box.value = before;
  box.select();
  const inserted = document.execCommand('insertText', false, text);
  if (!inserted || box.value !== text) {
    box.value = text;
    setText(text);
    return;
  }
  box.setSelectionRange(selectionStart, selectionEnd);
}

const wholeNumber = new Intl.NumberFormat('en-US');

function formatDuration(milliseconds: number): string {
  return milliseconds < 1000 ? `${Math.round(milliseconds)} ms` : `${(milliseconds / 1000).toFixed(2)} s`;
}

// What ran, how many rows and how long: the line above the grid.
export function resultSummary(result: QueryResult): string {
  const { end, rowCount, columns, elapsedMs } = result;
  const parts: string[] = [];
  if (end?.cut) {
    parts.push(`Showing the first ${wholeNumber.format(rowCount)} rows`);
  } else if (end && columns?.length === 0) {
    if (end.command) parts.push(end.command);
  } else {
    parts.push(`${wholeNumber.format(rowCount)} ${rowCount === 1 ? 'row' : 'rows'}`);
  }
  if (elapsedMs !== null) parts.push(formatDuration(elapsedMs));
  return parts.join(' · ');
}

// The result as it arrives: drawn again with each batch of rows.
function LiveResult({ result }: { result: QueryResult }) {
  useSyncExternalStore(result.subscribe, result.getSnapshot);
  const columns = result.columns ?? [];
  return (
    <div className="workspace-result">
      <div className="result-summary" aria-live="polite">
        {resultSummary(result)}
      </div>
      <ResultsGrid columns={columns} cell={result.value} rowCount={result.rowCount} />
    </div>
  );
}

// Keeps the SQL box on the generator's text: every new text other than null or
// empty replaces what the box holds; edits in between stand until the next
// one. The box keeps the end in view while the text streams, unless the user
// scrolled up. Once the generation is over, the generated text becomes one
// edit in the box's undo history, which brings back the text it replaced; the
// edit is made when the box has the focus, as editing needs it.
function useFollowGenerator(
  generator: QueryGenerator,
  boxRef: RefObject<HTMLTextAreaElement | null>,
  setSqlText: (text: string) => void,
): void {
  useEffect(() => {
    let seen = generator.query;
    let generating = generator.isGeneratingQuery;
    // The box's text before the first text of the generation, and the text to hand over.
    let replaced: string | null = null;
    let pending: { before: string; text: string } | null = null;

    const settle = () => {
      const box = boxRef.current;
      if (!pending || !box || document.activeElement !== box) return;
      const { before, text } = pending;
      pending = null;
      if (box.value === text && before !== text) replaceAsOneEdit(box, before, text, setSqlText);
    };
    const onFocus = () => settle();
    const box = boxRef.current;
    box?.addEventListener('focus', onFocus);

    const unsubscribe = generator.subscribe(() => {
      const { query, isGeneratingQuery } = generator;
      const current = boxRef.current;
      if (query === '') seen = '';
      if (query !== null && query !== '' && query !== seen && current) {
        seen = query;
        if (replaced === null) {
          replaced = current.value;
          pending = null;
        }
        const follow = scrolledToEnd(current);
        flushSync(() => setSqlText(query));
        if (follow) current.scrollTop = current.scrollHeight;
      }
      if (generating && !isGeneratingQuery && replaced !== null && current) {
        pending = { before: replaced, text: current.value };
        replaced = null;
        settle();
      }
      generating = isGeneratingQuery;
    });
    return () => {
      unsubscribe();
      box?.removeEventListener('focus', onFocus);
    };
  }, [generator, boxRef, setSqlText]);
}

export function MainWorkspace() {
  const [initialSql] = useState(() => configManager.get('queryInputValue'));
  const [question, setQuestion] = useState(() => configManager.get('questionInputValue'));
  const [sqlText, setSqlText] = useState(initialSql);
  const [lastResult, setLastResult] = useState<ShownResult | null>(null);
  const [generator] = useState(() => new QueryGenerator());
  const generation = useSyncExternalStore(generator.subscribe, generator.getSnapshot);
  const activeId = useActiveDatabaseId();
  const failure = useQueryError();
  const serial = useRef(0);
  const formsId = useId();
  const sqlBoxRef = useRef<HTMLTextAreaElement>(null);
  const lastExecution = useRef<AbortController | null>(null);

  useFollowGenerator(generator, sqlBoxRef, setSqlText);

  // The box keeps its text until the first generated text arrives.
  const generate = async () => {
    const asked = question;
    if (await generator.generate(asked)) saveSetting('questionInputValue', asked);
  };

  // The newest press wins: the run before it ends with its worker, and its
  // result never shows.
  const execute = async () => {
    const sql = sqlText;
    const previous = lastResult;
    saveSetting('queryInputValue', sql);
    if (sql === '') return;
    lastExecution.current?.abort();
    const run = new AbortController();
    lastExecution.current = run;
    reportEvent('query-exec');
    serial.current += 1;
    const shown = { result: new QueryResult(), serial: serial.current };
    // The grid shows up with the columns and fills as the rows arrive; a
    // failure, even after rows, hides it and the last good result stays.
    const showOnColumns = shown.result.subscribe(() => {
      if (shown.result.columns === null) return;
      showOnColumns();
      setLastResult(shown);
    });
    try {
      await queryRunner.run(sql, shown.result, run.signal);
    } catch (error) {
      setLastResult((current) => (current === shown ? previous : current));
      throw error;
    } finally {
      showOnColumns();
      // Also after a failure: a text of several statements may have changed the schema before failing.
      if (changesSchema(sql)) schemaIntrospector.invalidate();
    }
    setLastResult(shown);
  };

  // Stop ends the worker, which first cancels the statement on the server.
  const stopExecuting = () => lastExecution.current?.abort(new QueryStoppedError());

  return (
    <main className="workspace">
      <div className="workspace-forms" id={formsId}>
        {/* The page's heading for assistive technology; the title bar shows no title. */}
        <h1 className="sr-only">Corvane</h1>
        <QueryForm
          id="question"
          label="English"
          placeholder="What do you want to know about your data?"
          value={question}
          onChange={setQuestion}
          buttonText={{ ready: 'Generate SQL', loading: 'Generating...' }}
          onSubmit={generate}
          autoFocus={initialSql === ''}
          action={<RefreshSchemaButton />}
          stop={{ text: generation.isThinking ? 'Thinking... Stop' : 'Stop', onStop: () => generator.stop() }}
          below={
            <SchemaContextLine
              context={generation.schemaContext?.connectionId === activeId ? generation.schemaContext : null}
              connectionId={activeId}
            />
          }
        />
        <QueryForm
          id="sql"
          label="SQL"
          value={sqlText}
          onChange={setSqlText}
          buttonText={{ ready: 'Execute', loading: 'Executing...' }}
          onSubmit={execute}
          stop={{ text: 'Stop', onStop: stopExecuting }}
          autoFocus={initialSql !== ''}
          boxRef={sqlBoxRef}
        />
      </div>
      {failure ? (
        <ErrorPanel failure={failure} />
      ) : lastResult ? (
        <LiveResult key={lastResult.serial} result={lastResult.result} />
      ) : (
        <EmptyState />
      )}
    </main>
  );
}
