// The screen where the work happens: the question form and the SQL form side
// by side, and below them the last result, the last failure or a quiet hint.
import './MainWorkspace.css';

import { useEffect, useId, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';

import { reportEvent } from '../core/analytics';
import { QueryGenerator } from '../core/generation';
import { errorMessage, logError } from '../core/log';
import type { ResultRow } from '../core/resultDocument';
import { configManager, saveSetting } from '../core/settings';
import { queryRunner } from '../core/workerBridge';
import { Button } from './Button';
import { LogoMark } from './icons';
import { failureHeading, failureMessage, queryError, useQueryError, type QueryFailure } from './queryError';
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
  // While the action runs, the button offers this instead.
  stop?: { text: string; onStop: () => void };
}

// Command+Return, and on Linux Control+Return, presses the form's button.
export function isSubmitChord(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey'>): boolean {
  return event.key === 'Enter' && (event.metaKey || event.ctrlKey);
}

// Runs a form's action: the failure, if any, goes to the error panel and the log.
export async function runFormAction(formId: string, action: () => Promise<unknown>, setBusy: (busy: boolean) => void) {
  setBusy(true);
  queryError.set(null);
  try {
    await action();
  } catch (error) {
    logError(failureHeading(formId), errorMessage(error));
    queryError.set({ formId, message: failureMessage(error) });
  } finally {
    setBusy(false);
  }
}

export function QueryForm({ id, label, placeholder, value, onChange, buttonText, onSubmit, autoFocus, stop }: QueryFormProps) {
  const [busy, setBusy] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const boxRef = useRef<HTMLTextAreaElement>(null);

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
    buttonRef.current?.click();
  };

  return (
    <form
      className="query-form"
      onSubmit={(event) => {
        event.preventDefault();
        void runFormAction(id, onSubmit, setBusy);
      }}
    >
      <label className="query-form-label" htmlFor={id}>
        {label}
      </label>
      <Textarea
        ref={boxRef}
        id={id}
        className="query-form-box"
        technical
        {...(placeholder !== undefined ? { placeholder } : {})}
        autoFocus={autoFocus}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {busy && stop ? (
        <Button ref={buttonRef} type="button" variant="primary" className="query-form-button" tabIndex={-1} onClick={stop.onStop}>
          {stop.text}
        </Button>
      ) : (
        <Button ref={buttonRef} type="submit" variant="primary" className="query-form-button" tabIndex={-1}>
          {busy ? buttonText.loading : buttonText.ready}
        </Button>
      )}
    </form>
  );
}

export function ErrorPanel({ failure }: { failure: QueryFailure }) {
  return (
    <div className="error-panel selectable" role="alert">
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

interface ShownResult {
  columns: string[];
  rows: ResultRow[];
  // Each result gets a grid of its own, so dragged widths start over.
  serial: number;
}

// Keeps the SQL box on the generator's text: every new value other than null
// replaces what the box holds; edits in between stand until the next one.
function useFollowGenerator(generator: QueryGenerator, setSqlText: (text: string) => void): void {
  useEffect(() => {
    let seen = generator.query;
    return generator.subscribe(() => {
      const query = generator.query;
      if (query === null || query === seen) return;
      seen = query;
      setSqlText(query);
    });
  }, [generator, setSqlText]);
}


export function MainWorkspace() {
  const [initialSql] = useState(() => configManager.get('queryInputValue'));
  const [question, setQuestion] = useState(() => configManager.get('questionInputValue'));
  const [sqlText, setSqlText] = useState(initialSql);
  const [lastResult, setLastResult] = useState<ShownResult | null>(null);
  const [generator] = useState(() => new QueryGenerator());
  const generation = useSyncExternalStore(generator.subscribe, generator.getSnapshot);
  const failure = useQueryError();
  const serial = useRef(0);
  const formsId = useId();

  useFollowGenerator(generator, setSqlText);

  const generate = async () => {
    const asked = question;
    setSqlText('');
    if (await generator.generate(asked)) saveSetting('questionInputValue', asked);
  };

  const execute = async () => {
    const sql = sqlText;
    saveSetting('queryInputValue', sql);
    if (sql === '') return;
    reportEvent('query-exec');
    const { columns, rows } = await queryRunner.run(sql);
    serial.current += 1;
    setLastResult({ columns, rows, serial: serial.current });
  };

  return (
    <div className="workspace">
      <div className="workspace-forms" id={formsId}>
        <QueryForm
          id="question"
          label="English"
          placeholder="What do you want to know about your data?"
          value={question}
          onChange={setQuestion}
          buttonText={{ ready: 'Generate SQL', loading: 'Generating...' }}
          onSubmit={generate}
          autoFocus
          stop={{ text: generation.isThinking ? 'Thinking... Stop' : 'Stop', onStop: () => generator.stop() }}
        />
        <QueryForm
          id="sql"
          label="SQL"
          value={sqlText}
          onChange={setSqlText}
          buttonText={{ ready: 'Execute', loading: 'Executing...' }}
          onSubmit={execute}
          autoFocus={initialSql !== ''}
        />
      </div>
      {failure ? (
        <ErrorPanel failure={failure} />
      ) : lastResult ? (
        <ResultsGrid key={lastResult.serial} columns={lastResult.columns} rows={lastResult.rows} />
      ) : (
        <EmptyState />
      )}
    </div>
  );
}
