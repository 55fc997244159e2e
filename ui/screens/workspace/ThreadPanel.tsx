// Above the question box: the thread the next question follows, each earlier
// question with its SQL folded to one line, the newest at the bottom and in
// view; the whole thread scrolls. "New thread" (Ctrl+N) leaves it.
import './ThreadPanel.css';

import { useLayoutEffect, useRef } from 'react';

import type { Exchange } from '../../core/history/threads';

// The SQL on one line: its line breaks and runs of spaces as single spaces.
export function foldedSql(sql: string): string {
  return sql.replace(/\s+/g, ' ').trim();
}

export interface ThreadPanelProps {
  exchanges: readonly Exchange[];
  notice: string | null;
  onNewThread: () => void;
}

export function ThreadPanel({ exchanges, notice, onNewThread }: ThreadPanelProps) {
  const listRef = useRef<HTMLOListElement>(null);
  // The newest exchange is the one a follow-up answers: kept in view.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [exchanges]);
  if (exchanges.length === 0 && notice === null) return null;
  return (
    <section className="thread-panel" aria-label="Thread">
      {exchanges.length > 0 ? (
        <>
          <div className="thread-panel-header">
            <span className="thread-panel-title">
              {`Follow-up to ${exchanges.length} earlier ${exchanges.length === 1 ? 'question' : 'questions'}`}
            </span>
            <button
              type="button"
              className="thread-panel-new"
              title="Start a new thread: the next question is asked afresh (Ctrl+N)"
              aria-keyshortcuts="Control+N"
              tabIndex={-1}
              onClick={onNewThread}
            >
              New thread
            </button>
          </div>
          <ol className="thread-panel-list" ref={listRef} tabIndex={0} aria-label="Earlier questions of the thread">
            {exchanges.map((exchange, index) => (
              <li key={index} className="thread-exchange">
                <span className="thread-exchange-question">{exchange.question}</span>
                <span className="thread-exchange-sql" title={exchange.sql}>
                  {foldedSql(exchange.sql)}
                </span>
              </li>
            ))}
          </ol>
        </>
      ) : null}
      {notice !== null ? <p className="thread-panel-notice">{notice}.</p> : null}
    </section>
  );
}
