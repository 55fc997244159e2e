// The side sheet of executed queries, newest first, with a search box.
// Choosing one hands its question and SQL to the workspace.
import './HistorySheet.css';

import { useDeferredValue, useEffect, useMemo, useState, useSyncExternalStore } from 'react';

import { queryHistory, searchHistory, type HistoryEntry } from '../../core/history/history';
import { Sheet, SheetContent, SheetHeader, SheetTitle } from '../../controls/Sheet';
import { Input } from '../../controls/TextBox';

const DRAG_REGION = { 'data-corvane-drag-region': '' };

// Drawing thousands of rows at once slows the sheet's opening; a search narrows further.
export const SHOWN_ENTRIES = 300;

const wholeNumber = new Intl.NumberFormat('en-US');

// What came of a run, in a few words: its rows or its error's first line, and how long it took.
export function outcomeText(entry: HistoryEntry): string {
  const parts: string[] = [];
  if (entry.error !== null) parts.push(`Error: ${entry.error.split('\n')[0] ?? ''}`);
  else if (entry.rowCount !== null) parts.push(`${wholeNumber.format(entry.rowCount)} ${entry.rowCount === 1 ? 'row' : 'rows'}`);
  if (entry.elapsedMs !== null) {
    parts.push(entry.elapsedMs < 1000 ? `${Math.round(entry.elapsedMs)} ms` : `${(entry.elapsedMs / 1000).toFixed(2)} s`);
  }
  return parts.join(' · ');
}

// Said under SQL that was kept only in part, since choosing it brings back only that part.
export function cutNote(entry: HistoryEntry): string | null {
  if (entry.sqlCut !== true) return null;
  return `Only the first ${wholeNumber.format(entry.sql.length)} of ${wholeNumber.format(entry.sqlLength ?? entry.sql.length)} characters of this SQL were kept`;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// Entries that could go to the model as an example offer to never be one;
// a marked one says it is not.
function ExampleMark({ entry, onMark }: { entry: HistoryEntry; onMark: () => void }) {
  if (entry.notExample === true) return <span className="history-entry__example-mark">Not used as an example</span>;
  if (entry.question === null || entry.error !== null) return null;
  return (
    <button
      type="button"
      className="history-entry__example-mark history-entry__not-example"
      title="The model is never shown this question and its SQL as an example again"
      onClick={onMark}
    >
      Don't use as an example
    </button>
  );
}

export interface HistorySheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onChoose: (entry: HistoryEntry) => void;
  // Where the focus goes once the sheet has closed.
  focusAfterClose: () => void;
}

export function HistorySheet({ open, onOpenChange, onChoose, focusAfterClose }: HistorySheetProps) {
  return (
    <Sheet open={open} onOpenChange={onOpenChange}>
      {open && <HistoryContent onChoose={onChoose} focusAfterClose={focusAfterClose} />}
    </Sheet>
  );
}

// Mounted while the sheet is open: each opening starts with an empty search.
function HistoryContent({ onChoose, focusAfterClose }: Pick<HistorySheetProps, 'onChoose' | 'focusAfterClose'>) {
  const history = queryHistory();
  const { entries, loaded, notice } = useSyncExternalStore(history.subscribe, history.getSnapshot);
  const [search, setSearch] = useState('');
  const deferredSearch = useDeferredValue(search);
  const found = useMemo(() => searchHistory(entries, deferredSearch), [entries, deferredSearch]);

  useEffect(() => {
    void history.load();
  }, [history]);

  return (
    <SheetContent
      className="sheet-panel history-sheet"
      onCloseAutoFocus={(event) => {
        event.preventDefault();
        focusAfterClose();
      }}
    >
      <SheetHeader className="sheet-panel__header history-sheet__header" {...DRAG_REGION}>
        <SheetTitle {...DRAG_REGION}>History</SheetTitle>
        <Input
          className="history-sheet__search"
          aria-label="Search the history"
          placeholder="Search SQL, questions, databases and errors"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          technical
        />
      </SheetHeader>
      {notice !== null && (
        <div className="history-sheet__notice selectable" role="status">
          {notice}.
        </div>
      )}
      <div className="sheet-panel__body history-sheet__body">
        {!loaded ? null : found.length === 0 ? (
          <p className="history-sheet__empty">
            {entries.length === 0 ? 'The queries you execute will be listed here.' : 'No query matches the search.'}
          </p>
        ) : (
          <ul className="history-sheet__list" aria-label="Executed queries">
            {found.slice(0, SHOWN_ENTRIES).map((entry, index) => (
              <li key={`${entry.at}-${index}`} className="history-sheet__item">
                <button type="button" className="history-entry" onClick={() => onChoose(entry)}>
                  <span className="history-entry__meta">
                    <time dateTime={entry.at}>{timeFormat.format(new Date(entry.at))}</time>
                    <span>{entry.connection}</span>
                    <span className={entry.error !== null ? 'history-entry__failed' : undefined}>{outcomeText(entry)}</span>
                  </span>
                  {entry.question !== null && <span className="history-entry__question">{entry.question}</span>}
                  <span className="history-entry__sql">{entry.sql}</span>
                  {entry.sqlCut === true && <span className="history-entry__cut">{cutNote(entry)}</span>}
                </button>
                <ExampleMark entry={entry} onMark={() => void history.markNotExample(entry)} />
              </li>
            ))}
          </ul>
        )}
        {found.length > SHOWN_ENTRIES && (
          <p className="history-sheet__empty">
            Showing the newest {SHOWN_ENTRIES} of {wholeNumber.format(found.length)}: search to find older ones.
          </p>
        )}
      </div>
    </SheetContent>
  );
}
