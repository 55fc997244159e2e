// The screen where the work happens: the question form and the SQL form side
// by side, and below them the last result, the last failure or a quiet hint.
import './MainWorkspace.css';

import {
  useEffect,
  useId,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { flushSync } from 'react-dom';

import { reportEvent } from '../../core/analytics';
import { changesSchema, QueryGenerator, schemaIntrospector } from '../../core/generation/generation';
import { queryHistory, type HistoryEntry } from '../../core/history/history';
import { useActiveDatabaseId } from '../../core/hooks';
import { errorMessage, logError } from '../../core/common/log';
import { QueryResult, redrawStore } from '../../core/results/queryResult';
import { exportResult, type ExportFormat } from '../../core/results/resultExport';
import { blockText, clipboardRefusal, plainText } from '../../core/results/resultFormats';
import { shell } from '../../core/bridge/shell';
import { configManager, saveSetting } from '../../core/settings/configManager';
import { getActiveDatabase } from '../../core/worker/activeDatabase';
import { queryRunner } from '../../core/worker/queryRunner';
import { isRunAbandoned, QueryStoppedError } from '../../core/worker/workerRuns';
import { SchemaContextLine } from './SchemaContextLine';
import { Button } from '../../controls/Button';
import { HistorySheet } from '../history/HistorySheet';
import { LogoMark } from '../../controls/icons';
import {
  failureHeading,
  failureMessage,
  fixOf,
  queryError,
  ServerRefusal,
  STOPPED_MESSAGE,
  useQueryError,
  type QueryFailure,
} from './queryError';
import { ExportMenu } from '../results/ResultMenus';
import { ResultsGrid, type CopyRequest } from '../results/ResultsGrid';
import { useScreenRouter } from '../screenRouter';
import { Textarea } from '../../controls/TextBox';
import { connectionTitle } from '../TitleBar';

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
    queryError.set({ formId, message: failureMessage(error), ...fixOf(error) });
  }
}

// The workspace's own shortcuts: Control+H opens the history, Control+Shift+F
// asks the model to fix the failed query, Control+Shift+E opens the export menu.
export function workspaceShortcut(
  event: Pick<globalThis.KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>,
): 'history' | 'fix' | 'export' | null {
  if (!event.ctrlKey || event.altKey || event.metaKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'h' && !event.shiftKey) return 'history';
  if (key === 'f' && event.shiftKey) return 'fix';
  if (key === 'e' && event.shiftKey) return 'export';
  return null;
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

export interface FixOffer {
  // The model's answer is streaming into the SQL box.
  fixing: boolean;
  // The answer is complete and waits in the SQL box.
  fixed: boolean;
  stopText: string;
  onFix: () => void;
  onStop: () => void;
}

// Under the error panel of a query the server refused: the way to ask the
// model for a correction, which lands in the SQL box for the user to execute.
export function FixBar({ offer }: { offer: FixOffer }) {
  return (
    <div className="fix-bar">
      {/* Two elements, never one changing its type, as with the forms' Stop. */}
      {offer.fixing ? (
        <Button key="stop" onClick={offer.onStop}>
          {offer.stopText}
        </Button>
      ) : (
        <Button key="fix" title="Fix with AI (Ctrl+Shift+F)" aria-keyshortcuts="Control+Shift+F" onClick={offer.onFix}>
          Fix with AI
        </Button>
      )}
      <span className="fix-bar-note" role="status">
        {offer.fixing
          ? 'The corrected SQL is being written into the SQL box.'
          : offer.fixed
            ? 'The corrected SQL is in the SQL box: press Execute to run it.'
            : ''}
      </span>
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

// The selected cells as text on the clipboard: tab-separated cells (with the
// header when whole rows are selected) paste into a spreadsheet as cells.
async function copyCells(result: QueryResult, { format, rowIndexes, columnIndexes, wholeRows }: CopyRequest): Promise<void> {
  const columns = result.columns ?? [];
  const text =
    format === 'value'
      ? plainText(result.value(rowIndexes[0] ?? 0, columnIndexes[0] ?? 0))
      : blockText(
          { columns: columnIndexes.map((index) => columns[index] ?? ''), columnIndexes, rowIndexes, cell: result.value },
          format,
          format !== 'tsv' || wholeRows,
        );
  const refusal = clipboardRefusal(text);
  if (refusal !== null) throw new Error(refusal);
  await shell.clipboard.writeText(text);
}

// What became of the last export or failed copy, shown beside the Export button.
type ResultNote = { kind: 'busy' | 'done' | 'failed'; text: string; of: 'export' | 'copy' } | null;

function useResultNote(result: QueryResult) {
  const [note, setNote] = useState<ResultNote>(null);
  const exportAs = async (format: ExportFormat) => {
    setNote({ kind: 'busy', text: 'Exporting...', of: 'export' });
    try {
      const path = await exportResult(result, format);
      setNote(path === null ? null : { kind: 'done', text: `Exported to ${path}`, of: 'export' });
    } catch (error) {
      setNote({ kind: 'failed', text: `Export failed: ${errorMessage(error)}`, of: 'export' });
    }
  };
  // A copy that went through says nothing, but takes away the failure of the one before.
  const copy = async (request: CopyRequest) => {
    try {
      await copyCells(result, request);
      setNote((shown) => (shown?.of === 'copy' ? null : shown));
    } catch (error) {
      logError('Copying to the clipboard failed', error);
      setNote((shown) =>
        shown?.kind === 'busy' ? shown : { kind: 'failed', text: `Copy failed: ${errorMessage(error)}`, of: 'copy' },
      );
    }
  };
  return { note, exportAs, copy };
}

// The result as it arrives: the first rows at once, more as they come, the
// end at once.
function LiveResult({
  result,
  exportOpen,
  onExportOpenChange,
}: {
  result: QueryResult;
  exportOpen: boolean;
  onExportOpenChange: (open: boolean) => void;
}) {
  const redraws = useMemo(() => redrawStore(result), [result]);
  useSyncExternalStore(redraws.subscribe, redraws.getSnapshot);
  const columns = result.columns ?? [];
  const notes = useResultNote(result);
  // The whole result, once it is all in.
  const exportable = result.end !== null && result.end.error === null && columns.length > 0;
  return (
    <div className="workspace-result">
      <div className="result-bar">
        <div className="result-summary" aria-live="polite">
          {resultSummary(result)}
        </div>
        {notes.note && (
          <div className={`result-note result-note--${notes.note.kind}`} role="status">
            {notes.note.text}
          </div>
        )}
        <ExportMenu
          open={exportOpen && exportable}
          onOpenChange={onExportOpenChange}
          disabled={!exportable || notes.note?.kind === 'busy'}
          onExport={(format) => void notes.exportAs(format)}
        />
      </div>
      <ResultsGrid
        columns={columns}
        cell={result.value}
        rowCount={result.rowCount}
        onCopy={(request) => void notes.copy(request)}
      />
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
  const [historyOpen, setHistoryOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  // Where the focus goes when the history closes: the SQL box after a choice.
  const historyOpener = useRef<HTMLElement | null>(null);
  const chosen = useRef(false);
  // The question of the generation (or fix) under way, and the question the
  // SQL box's text came from, which the history keeps with it.
  const askedFor = useRef<string | null>(null);
  const sqlQuestion = useRef<string | null>(null);
  // Fix with AI for the failure shown: under way, or done.
  const [fixState, setFixState] = useState<{ failure: QueryFailure; fixing: boolean; fixed: boolean } | null>(null);
  const { screen } = useScreenRouter();

  useFollowGenerator(generator, sqlBoxRef, setSqlText);

  // Once a generation writes into the SQL box, the box's SQL is its question's.
  useEffect(
    () =>
      generator.subscribe(() => {
        if (generator.query) sqlQuestion.current = askedFor.current;
      }),
    [generator],
  );

  const editSql = (text: string) => {
    // An emptied box starts SQL of the user's own.
    if (text === '') sqlQuestion.current = null;
    setSqlText(text);
  };

  // The box keeps its text until the first generated text arrives.
  const generate = async () => {
    const asked = question;
    askedFor.current = asked === '' ? null : asked;
    if (await generator.generate(asked)) saveSetting('questionInputValue', asked);
  };

  // Asks the model to correct the SQL the server refused; the answer streams
  // into the SQL box and waits there for Execute.
  const fix = async (failed: QueryFailure) => {
    if (!failed.fix) return;
    const asked = question;
    askedFor.current = asked === '' ? null : asked;
    setFixState({ failure: failed, fixing: true, fixed: false });
    try {
      const done = await generator.fix({ question: asked, ...failed.fix });
      setFixState((current) => (current?.failure === failed ? { failure: failed, fixing: false, fixed: done } : current));
      if (done) sqlBoxRef.current?.focus();
    } catch (error) {
      setFixState(null);
      logError(failureHeading('fix'), errorMessage(error));
      queryError.set({ formId: 'fix', message: failureMessage(error) });
    }
  };
  const fixOffer = failure?.fix && !failure.stopped ? failure : null;
  const shownFix = fixState?.failure === fixOffer ? fixState : null;

  const openHistory = (open: boolean) => {
    if (open) {
      const focused = document.activeElement;
      historyOpener.current = focused instanceof HTMLElement && focused !== document.body ? focused : null;
      chosen.current = false;
    }
    setHistoryOpen(open);
  };

  const chooseEntry = (entry: HistoryEntry) => {
    // A generation under way would write over the chosen SQL.
    generator.stop();
    if (entry.question !== null) setQuestion(entry.question);
    setSqlText(entry.sql);
    sqlQuestion.current = entry.question;
    chosen.current = true;
    setHistoryOpen(false);
  };

  const focusAfterHistory = () => {
    const opener = historyOpener.current;
    const target = !chosen.current && opener?.isConnected ? opener : sqlBoxRef.current;
    target?.focus();
  };

  // The keys' actions as of this render, for the handler that outlives renders.
  const shortcuts = useRef({ history: () => {}, fix: () => {}, export: () => {} });
  shortcuts.current = {
    history: () => openHistory(!historyOpen),
    export: () => setExportOpen(true),
    fix: () => {
      if (fixOffer && !shownFix?.fixing) void fix(fixOffer);
    },
  };
  const sheetOpen = screen !== null;
  useEffect(() => {
    if (sheetOpen) return undefined;
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      const shortcut = workspaceShortcut(event);
      if (shortcut === null) return;
      event.preventDefault();
      shortcuts.current[shortcut]();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [sheetOpen]);

  // The newest press wins: the run before it ends with its worker, and its
  // result never shows.
  const execute = async () => {
    const sql = sqlText;
    const previous = lastResult;
    saveSetting('queryInputValue', sql);
    if (sql === '') return;
    const connection = getActiveDatabase();
    const question = sqlQuestion.current;
    const at = new Date().toISOString();
    const startedAt = performance.now();
    lastExecution.current?.abort();
    const run = new AbortController();
    lastExecution.current = run;
    reportEvent('query-exec');
    serial.current += 1;
    const shown = { result: new QueryResult(), serial: serial.current };
    // Kept whatever came of the run, unless a newer press took its place.
    const remember = (rowCount: number | null, error: string | null) => {
      if (connection === null) return;
      const elapsedMs = shown.result.elapsedMs ?? performance.now() - startedAt;
      const entry = { at, connectionId: connection.id, connection: connectionTitle(connection), question, sql, rowCount, error, elapsedMs };
      queryHistory()
        .record(entry)
        .catch((failure: unknown) => logError(`The query could not be added to the history: ${errorMessage(failure)}`));
    };
    // The grid shows up with the columns and fills as the rows arrive; a
    // failure, even after rows, hides it and the last good result stays.
    const showOnColumns = shown.result.subscribe(() => {
      if (shown.result.columns === null) return;
      showOnColumns();
      setLastResult(shown);
    });
    try {
      await queryRunner.run(sql, shown.result, run.signal);
      remember(shown.result.rowCount, null);
    } catch (error) {
      setLastResult((current) => (current === shown ? previous : current));
      if (error instanceof QueryStoppedError) remember(null, STOPPED_MESSAGE);
      else if (!isRunAbandoned(error)) remember(null, errorMessage(error));
      // The server's own refusal, which Fix with AI can send to the model.
      const refusal = shown.result.end?.error;
      if (typeof refusal === 'string' && refusal !== '' && refusal === errorMessage(error)) throw new ServerRefusal(refusal, sql);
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
          onChange={editSql}
          buttonText={{ ready: 'Execute', loading: 'Executing...' }}
          onSubmit={execute}
          stop={{ text: 'Stop', onStop: stopExecuting }}
          autoFocus={initialSql !== ''}
          boxRef={sqlBoxRef}
        />
        {/* Beside the SQL label, outside the form: like the forms' own buttons
            it is left out of the Tab order, which goes from box to box; Ctrl+H
            is its key. */}
        <Button
          className="workspace-history-button"
          title="History (Ctrl+H)"
          aria-keyshortcuts="Control+H"
          tabIndex={-1}
          onClick={() => openHistory(true)}
        >
          History
        </Button>
      </div>
      {failure ? (
        <>
          <ErrorPanel failure={failure} />
          {fixOffer && (
            <FixBar
              offer={{
                fixing: shownFix?.fixing ?? false,
                fixed: shownFix?.fixed ?? false,
                stopText: generation.isThinking ? 'Thinking... Stop' : 'Stop',
                onFix: () => void fix(fixOffer),
                onStop: () => generator.stop(),
              }}
            />
          )}
        </>
      ) : lastResult ? (
        <LiveResult
          key={lastResult.serial}
          result={lastResult.result}
          exportOpen={exportOpen}
          onExportOpenChange={setExportOpen}
        />
      ) : (
        <EmptyState />
      )}
      <HistorySheet open={historyOpen} onOpenChange={openHistory} onChoose={chooseEntry} focusAfterClose={focusAfterHistory} />
    </main>
  );
}
