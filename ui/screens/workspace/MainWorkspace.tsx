// The screen where the work happens: the question form and the SQL form side
// by side, and below them the last result, the last failure or a quiet hint.
import './MainWorkspace.css';

import { useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { reportEvent } from '../../core/analytics/analytics';
import { changesSchema, QueryGenerator, schemaIntrospector } from '../../core/generation/generation';
import { queryHistory, type HistoryEntry } from '../../core/history/history';
import { useActiveDatabaseId, useConfig } from '../../core/hooks';
import { errorMessage, logError } from '../../core/common/log';
import { QueryResult } from '../../core/results/queryResult';
import { configManager, saveSetting, saveTypedText, setPinned } from '../../core/settings/configManager';
import { getActiveDatabase } from '../../core/worker/activeDatabase';
import { queryRunner } from '../../core/worker/queryRunner';
import { queryChecker } from '../../core/sql/queryChecker';
import { summarizeCheck, type CheckVerdict } from '../../core/sql/checkSummary';
import type { CheckReport } from '../../core/sql/checkReport';
import { changeConfirmation, type CheckOutcome } from '../../core/sql/changeConfirmation';
import type { DatabaseConnection } from '../../core/settings/document';
import { checkWithRepairs } from '../../core/generation/repairRounds';
import { isRunAbandoned, QueryStoppedError, RunAbandoned } from '../../core/worker/workerRuns';
import { failureHeading, failureText } from '../../core/common/failures';
import { SchemaContextLine } from './SchemaContextLine';
import { Button } from '../../controls/Button';
import { HistorySheet } from '../history/HistorySheet';
import {
  failureMessage,
  queryError,
  ServerRefusal,
  STOPPED_MESSAGE,
  useQueryError,
  type QueryFailure,
} from './queryError';
import { useScreenRouter } from '../screenRouter';
import { connectionTitle } from '../TitleBar';
import { ErrorPanel, FixBar } from './ErrorPanel';
import { useFollowGenerator } from './followGenerator';
import { EmptyState, LiveResult, type ShownResult } from './LiveResult';
import type { ResultView } from '../results/ResultChart';
import { CheckLine, type ShownCheck } from './CheckLine';
import { ChangeConfirmDialog, type AskedChange } from './ChangeConfirmDialog';
import { QueryForm, runFormAction } from './QueryForm';
import { workspaceShortcut } from './shortcuts';
import { SqlEditor } from './SqlEditor';
import type { SqlEditorHandle } from './sqlEditorHandle';
import { SchemaBrowser } from '../schema/SchemaBrowser';
import { browserPanel, loadBrowserPanel, setBrowserPanel, toggleBrowserPanel } from '../schema/browserPanel';
import type { EditorActions } from './sqlEditorSetup';
import { characterIndex } from '../../core/sql/checkReport';
import { formatSql } from '../../core/sql/sqlFormat';
import { runScopeText, type RunTarget } from '../../core/sql/statements';
import { ThreadPanel } from './ThreadPanel';
import { ConversationLine } from './ConversationLine';
import { useConversationThread } from './conversationThread';
import { getActiveDatabaseId } from '../../core/worker/activeDatabase';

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

export function MainWorkspace() {
  const [initialSql] = useState(() => configManager.get('queryInputValue'));
  const [question, setQuestion] = useState(() => configManager.get('questionInputValue'));
  const [sqlText, setSqlText] = useState(initialSql);
  const [lastResult, setLastResult] = useState<ShownResult | null>(null);
  const [generator] = useState(() => new QueryGenerator());
  const generation = useSyncExternalStore(generator.subscribe, generator.getSnapshot);
  const activeId = useActiveDatabaseId();
  const thread = useConversationThread(activeId);
  const questionBoxRef = useRef<HTMLTextAreaElement>(null);
  const failure = useQueryError();
  const serial = useRef(0);
  const formsId = useId();
  const editorRef = useRef<SqlEditorHandle | null>(null);
  const sqlLabelId = useId();
  // What the next Execute runs when Ctrl+Return chose a part of the text.
  const nextRun = useRef<RunTarget | null>(null);
  // A short line under the SQL box: which part a run ran, or why a format did nothing.
  const [sqlNote, setSqlNote] = useState<string | null>(null);
  const panel = useSyncExternalStore(browserPanel.subscribe, browserPanel.get);
  useEffect(() => void loadBrowserPanel(), []);
  const pinnedByConnection = useConfig('pinnedTables');
  const pinned = useMemo(
    () => (activeId === null ? null : new Set(pinnedByConnection[activeId] ?? [])),
    [pinnedByConnection, activeId],
  );
  const [readingSchema, setReadingSchema] = useState(false);
  const lastExecution = useRef<AbortController | null>(null);
  // Whether the generation under way was ended by the question form's Stop.
  const stoppedByUser = useRef(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  // Grid or Chart: kept from one result to the next.
  const [resultView, setResultView] = useState<ResultView>('grid');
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
  // The last check and the SQL it was of: an edit makes it stale, and a stale
  // check is not shown. A repair's status (`sql` null) stands while the
  // model's answer streams into the box.
  const [check, setCheck] = useState<{ sql: string | null; shown: ShownCheck } | null>(null);
  const lastCheck = useRef<AbortController | null>(null);
  // The last whole check (the server reached and answering) and what it was
  // of: Execute asks about changes from it rather than check again.
  const lastReport = useRef<{ sql: string; connection: DatabaseConnection; report: CheckReport } | null>(null);
  // Execute's question before a change, while it waits for the answer.
  const [askedChange, setAskedChange] = useState<AskedChange | null>(null);

  // The worker's check of `sql`, kept when whole; a check that could not be
  // made rejects with why. An abort rejects with RunAbandoned.
  const reportOf = async (sql: string, abort: AbortSignal): Promise<CheckReport> => {
    const connection = getActiveDatabase();
    const report = await queryChecker.check(sql, abort);
    if (connection !== null && !report.connectFailed && report.error === null) {
      lastReport.current = { sql, connection, report };
    }
    return report;
  };

  const verdictOfReport = (report: CheckReport) => summarizeCheck(report, { rowLimit: configManager.get('resultRowLimit') });

  // The check of `sql` in words; a check that could not be made says why. An
  // abort rejects with RunAbandoned.
  const verdictOf = async (sql: string, abort: AbortSignal): Promise<CheckVerdict> => {
    try {
      return verdictOfReport(await reportOf(sql, abort));
    } catch (error) {
      if (isRunAbandoned(error)) throw error;
      logError('The SQL could not be checked', errorMessage(error));
      return { state: 'notChecked', text: `Not checked: ${errorMessage(error)}` };
    }
  };

  // A new check in place of the one under way; null when there is nothing to check.
  const beginCheck = (sql: string): AbortController | null => {
    lastCheck.current?.abort();
    lastCheck.current = null;
    if (sql.trim() === '' || getActiveDatabase() === null) {
      setCheck(null);
      return null;
    }
    const own = new AbortController();
    lastCheck.current = own;
    return own;
  };

  // Checks the SQL against the active database without running it. Nothing
  // waits for it: Execute stays free, and a newer check takes its place.
  const checkSql = async (sql: string) => {
    const own = beginCheck(sql);
    if (own === null) return;
    setCheck({ sql, shown: { state: 'checking' } });
    try {
      const shown = await verdictOf(sql, own.signal);
      if (lastCheck.current === own) setCheck({ sql, shown });
    } catch (error) {
      if (!isRunAbandoned(error)) throw error;
    }
  };

  // After a generation or a fix: the check, and while the database refuses
  // the SQL, the model asked again with its words (the rounds the settings
  // allow). A refusal that stands goes to the error panel, with Fix with AI.
  const checkAndRepair = async (sql: string, asked: string) => {
    const own = beginCheck(sql);
    if (own === null) return;
    let checking = sql;
    const show = (shownSql: string | null, shown: ShownCheck) => {
      if (lastCheck.current === own) setCheck({ sql: shownSql, shown });
    };
    try {
      const end = await checkWithRepairs(asked, sql, configManager.get('repairRounds'), {
        check: (text) => {
          checking = text;
          return verdictOf(text, own.signal);
        },
        fix: (request) => generator.fix(request),
        currentSql: () => generator.query ?? '',
        onStatus: (status) => show(status.state === 'repairing' ? null : checking, status),
      });
      // A round the user stopped says so; one a newer generation ended says nothing.
      if (end.reason === 'stopped') {
        if (lastCheck.current === own) setCheck(null);
        if (stoppedByUser.current) {
          queryError.set({ formId: 'question', message: failureText({ kind: 'generationStopped' }), stopped: true });
        }
        return;
      }
      if (lastCheck.current !== own) return;
      if (end.verdict !== null) show(end.sql, end.verdict);
      if (end.verdict?.state === 'refused') {
        queryError.set({ formId: 'check', message: end.verdict.error, fix: { sql: end.sql, error: end.verdict.error } });
      }
    } catch (error) {
      if (!isRunAbandoned(error)) throw error;
      if (lastCheck.current === own) setCheck(null);
    }
  };

  // A check speaks of one database: another one makes it meaningless.
  useEffect(() => {
    lastCheck.current?.abort();
    lastCheck.current = null;
    setCheck(null);
  }, [activeId]);

  // Stop during a generation, a fix or their repair rounds.
  const stopRepairs = () => {
    generator.stop();
    if (lastCheck.current === null) return;
    lastCheck.current.abort();
    lastCheck.current = null;
    setCheck(null);
  };

  useFollowGenerator(generator, editorRef, setSqlText);

  // What the boxes hold, typed or generated, is saved as it changes (a moment
  // after it stops changing, and when the window closes).
  useEffect(() => saveTypedText('questionInputValue', question), [question]);
  useEffect(() => saveTypedText('queryInputValue', sqlText), [sqlText]);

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
    stoppedByUser.current = false;
    const connectionId = getActiveDatabaseId();
    const earlier = await thread.before(connectionId, asked, sqlText, sqlQuestion.current);
    if (await generator.generate(asked, connectionId, earlier)) {
      thread.answered(connectionId, asked, generator.query ?? '');
      saveSetting('questionInputValue', asked);
      await checkAndRepair(generator.query ?? '', asked);
    } else if (stoppedByUser.current) {
      queryError.set({ formId: 'question', message: failureText({ kind: 'generationStopped' }), stopped: true });
    }
  };

  // Stop on the question form: the generation ends, and says so.
  const stopGeneration = () => {
    stoppedByUser.current = true;
    stopRepairs();
  };

  // Asks the model to correct the SQL the server refused; the answer streams
  // into the SQL box and waits there for Execute.
  const fix = async (failed: QueryFailure) => {
    if (!failed.fix) return;
    const asked = question;
    askedFor.current = asked === '' ? null : asked;
    setFixState({ failure: failed, fixing: true, fixed: false });
    stoppedByUser.current = false;
    try {
      const done = await generator.fix({ question: asked, ...failed.fix });
      // The fix's own rounds run while its bar still offers Stop.
      if (done) await checkAndRepair(generator.query ?? '', asked);
      setFixState((current) => (current?.failure === failed ? { failure: failed, fixing: false, fixed: done } : current));
      if (done) editorRef.current?.focus();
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
    editorRef.current?.replaceText(entry.sql);
    setSqlText(entry.sql);
    sqlQuestion.current = entry.question;
    chosen.current = true;
    setHistoryOpen(false);
  };

  const startNewThread = () => {
    thread.startNew();
    questionBoxRef.current?.focus();
  };

  const focusAfterHistory = () => {
    const opener = historyOpener.current;
    if (!chosen.current && opener?.isConnected) opener.focus();
    else editorRef.current?.focus();
  };

  // The keys' actions as of this render, for the handler that outlives renders.
  const shortcuts = useRef({ history: () => {}, fix: () => {}, export: () => {}, chart: () => {}, schema: () => {}, newThread: () => {} });
  shortcuts.current = {
    newThread: startNewThread,
    history: () => openHistory(!historyOpen),
    schema: toggleBrowserPanel,
    export: () => setExportOpen(true),
    chart: () => setResultView((view) => (view === 'grid' ? 'chart' : 'grid')),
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

  // What Execute knows of `sql` before it runs: the last check when it is of
  // this text on this connection, else a check made now, which the check
  // line shows unless another check is under way.
  const outcomeFor = async (sql: string, connection: DatabaseConnection, abort: AbortSignal): Promise<CheckOutcome> => {
    const held = lastReport.current;
    if (held !== null && held.sql === sql && held.connection === connection) return { report: held.report };
    const showable = () => lastCheck.current === null;
    if (showable()) setCheck({ sql, shown: { state: 'checking' } });
    try {
      const report = await reportOf(sql, abort);
      if (showable()) setCheck({ sql, shown: verdictOfReport(report) });
      return { report };
    } catch (error) {
      if (isRunAbandoned(error) || error instanceof QueryStoppedError) throw error;
      logError('The SQL could not be checked', errorMessage(error));
      if (showable()) setCheck({ sql, shown: { state: 'notChecked', text: `Not checked: ${errorMessage(error)}` } });
      return { failure: errorMessage(error) };
    }
  };

  // On a connection that allows changes, SQL that changes data or schema runs
  // only once the user says so (unless the connection's setting turns the
  // question off); read-only connections refuse changes on their own. A newer
  // press in the meantime rejects with RunAbandoned.
  const changesAgreed = async (sql: string, connection: DatabaseConnection, abort: AbortSignal): Promise<boolean> => {
    if (connection.allowChanges !== true || connection.confirmChanges === false) return true;
    const confirmation = changeConfirmation(sql, await outcomeFor(sql, connection, abort));
    if (confirmation === null) return true;
    if (abort.aborted) throw new RunAbandoned();
    return new Promise<boolean>((resolve, reject) => {
      const onAbort = () => {
        setAskedChange(null);
        reject(new RunAbandoned());
      };
      abort.addEventListener('abort', onAbort, { once: true });
      setAskedChange({
        confirmation,
        connection: connectionTitle(connection),
        answer: (agreed) => {
          abort.removeEventListener('abort', onAbort);
          setAskedChange(null);
          resolve(agreed);
        },
      });
    });
  };

  // The newest press wins: the run before it ends with its worker, and its
  // result never shows.
  const execute = async () => {
    const target = nextRun.current;
    nextRun.current = null;
    // The editor's own text at the press: a preview or a quick edit may have
    // changed it since the last render.
    const shownText = editorRef.current?.text() ?? sqlText;
    const sql = target?.sql ?? shownText;
    const readOnly = target?.scope.kind === 'preview';
    const previous = lastResult;
    saveSetting('queryInputValue', shownText);
    setSqlNote(target ? runScopeText(target.scope) : null);
    if (sql === '') return;
    const connection = getActiveDatabase();
    const question = sqlQuestion.current;
    const at = new Date().toISOString();
    const startedAt = performance.now();
    lastExecution.current?.abort();
    const run = new AbortController();
    lastExecution.current = run;
    if (connection !== null && !readOnly && !(await changesAgreed(sql, connection, run.signal))) return;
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
    thread.ran(connection?.id ?? null, sql, question);
    try {
      await queryRunner.run(sql, shown.result, run.signal, 'settings', readOnly);
      remember(shown.result.rowCount, null);
    } catch (error) {
      setLastResult((current) => (current === shown ? previous : current));
      if (error instanceof QueryStoppedError) remember(null, STOPPED_MESSAGE);
      else if (!isRunAbandoned(error)) remember(null, errorMessage(error));
      // The server's own refusal of the SQL, which Fix with AI can send to the
      // model; a connection that failed is nothing a model can mend.
      const end = shown.result.end;
      const refusal = end?.error;
      if (typeof refusal === 'string' && refusal !== '' && refusal === errorMessage(error) && end?.connectFailed !== true) {
        throw new ServerRefusal(refusal, sql);
      }
      throw error;
    } finally {
      showOnColumns();
      // What ran may have changed the rows or tables an estimate spoke of.
      lastReport.current = null;
      // Also after a failure: a text of several statements may have changed the schema before failing.
      if (changesSchema(sql)) schemaIntrospector.invalidate();
    }
    setLastResult(shown);
  };

  // Execute, pressed by the page. The form is found by its label, which is
  // there before the editor is.
  const submitSql = () => document.getElementById(sqlLabelId)?.closest('form')?.requestSubmit();

  // The editor's keys. Ctrl+Return runs through the form, as Execute does,
  // with the part of the text it chose.
  const editorActions: EditorActions = {
    run: () => {
      const editor = editorRef.current;
      if (!editor) return;
      nextRun.current = editor.runTarget();
      submitSql();
    },
    check: () => void checkSql(editorRef.current?.text() ?? sqlText),
    format: async () => {
      const editor = editorRef.current;
      if (!editor) return;
      const before = editor.text();
      const formatted = await formatSql(before);
      // An edit while the formatter loaded wins over the format.
      if (editor.text() !== before) return;
      if (formatted.ok) {
        editor.replaceText(formatted.text);
        setSqlNote(null);
      } else {
        setSqlNote(formatted.reason);
      }
    },
    changed: editSql,
    catalog: (ask) => {
      const held = schemaIntrospector.held();
      if (held === null && ask && getActiveDatabase() !== null) {
        schemaIntrospector
          .getIntrospectedSchema()
          .then(() => editorRef.current?.complete())
          .catch((error: unknown) => logError('The schema could not be read for completion', errorMessage(error)));
      }
      return held;
    },
  };

  // A table's first rows from the schema browser: the query goes into the
  // editor (one undo step), so what runs is what the user sees, and runs
  // read-only through Execute's path, history included.
  const previewRows = (query: string, table: string) => {
    const editor = editorRef.current;
    if (!editor) return;
    editor.replaceText(query);
    nextRun.current = { sql: query, scope: { kind: 'preview', table }, from: 0, to: query.length };
    submitSql();
  };

  // The database's refusal of the text shown, underlined where it points.
  const refusedAt =
    check?.sql === sqlText && check.shown.state === 'refused' && check.shown.position !== null
      ? characterIndex(sqlText, check.shown.position.offset - 1)
      : null;
  useEffect(() => editorRef.current?.markError(refusedAt), [refusedAt]);

  // Stop ends the worker, which first cancels the statement on the server.
  const stopExecuting = () => lastExecution.current?.abort(new QueryStoppedError());

  // The schema browser's read: the same as Refresh schema's.
  const readSchema = () =>
    runFormAction(
      'question',
      () => {
        schemaIntrospector.invalidate();
        return schemaIntrospector.getIntrospectedSchema();
      },
      setReadingSchema,
    );

  return (
    <main className="workspace">
      {panel.open && (
        <SchemaBrowser
          catalog={schemaIntrospector.held()}
          onRead={() => void readSchema()}
          reading={readingSchema}
          onInsert={(text, replacing) => editorRef.current?.insert(text, replacing)}
          pinned={pinned}
          onPin={(table, pin) => activeId !== null && setPinned(activeId, table, pin)}
          onPreview={previewRows}
          width={panel.width}
          onWidth={(width) => setBrowserPanel({ width })}
        />
      )}
      <div className="workspace-main">
      <div className="workspace-forms" id={formsId}>
        {/* The page's heading for assistive technology; the title bar shows no
            title. It stays exposed while an open list hides the rest. */}
        <h1 className="sr-only" data-radix-aria-hidden-exclude="">
          Corvane
        </h1>
        <QueryForm
          id="question"
          label="English"
          placeholder="What do you want to know about your data?"
          value={question}
          onChange={setQuestion}
          buttonText={{ ready: 'Generate SQL', loading: 'Generating...' }}
          onSubmit={generate}
          autoFocus={initialSql === ''}
          boxRef={questionBoxRef}
          action={<RefreshSchemaButton />}
          stop={{ text: generation.isThinking ? 'Thinking... Stop' : 'Stop', onStop: stopGeneration }}
          above={<ThreadPanel exchanges={thread.exchanges} notice={thread.notice} onNewThread={startNewThread} />}
          below={
            <>
              <SchemaContextLine
                context={generation.schemaContext?.connectionId === activeId ? generation.schemaContext : null}
                connectionId={activeId}
              />
              <ConversationLine
                context={generation.conversationContext?.connectionId === activeId ? generation.conversationContext : null}
              />
            </>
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
          editor={{
            labelId: sqlLabelId,
            focus: () => editorRef.current?.focus(),
            node: (
              <SqlEditor
                id="sql"
                labelledBy={sqlLabelId}
                initialText={initialSql}
                autoFocus={initialSql !== ''}
                handleRef={editorRef}
                actions={editorActions}
              />
            ),
          }}
          below={
            <>
              <CheckLine check={check && (check.sql === null || check.sql === sqlText) ? check.shown : null} />
              <p className="sql-note" role="status">
                {sqlNote}
              </p>
            </>
          }
        />
        {/* Beside the SQL label, outside the form: like the forms' own buttons
            they are left out of the Tab order, which goes from box to box;
            Ctrl+Shift+Return in the SQL box checks, Ctrl+H opens the history. */}
        <div className="workspace-sql-actions">
          <Button
            className="workspace-check-button"
            title="Check with the database without running it (Ctrl+Shift+Return)"
            aria-keyshortcuts="Control+Shift+Enter"
            tabIndex={-1}
            onClick={() => void checkSql(sqlText)}
          >
            Check
          </Button>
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
                onStop: stopRepairs,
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
          view={resultView}
          onViewChange={setResultView}
        />
      ) : (
        <EmptyState />
      )}
      </div>
      <ChangeConfirmDialog asked={askedChange} />
      <HistorySheet open={historyOpen} onOpenChange={openHistory} onChoose={chooseEntry} focusAfterClose={focusAfterHistory} />
    </main>
  );
}
