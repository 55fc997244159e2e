// The workspace's side of the thread: the thread of the active connection as
// a React value, a new one when the user picks another database, and the
// moments the SQL box's text becomes the newest exchange's SQL (the user's
// SQL is the truth): when it runs, and when the next question is asked.
import { useEffect, useRef, useSyncExternalStore } from 'react';

import { conversationThread, earlierExchanges, type Exchange } from '../../core/history/threads';

export interface ConversationThread {
  exchanges: readonly Exchange[];
  notice: string | null;
  startNew: () => void;
  // The exchanges `question` follows, once the SQL box's text is the newest one's.
  before: (connectionId: string | null, question: string, boxSql: string, boxQuestion: string | null) => Promise<readonly Exchange[]>;
  // A generation's question and SQL, at the end of the thread.
  answered: (connectionId: string | null, question: string, sql: string) => void;
  // SQL that ran, when the box's SQL is the newest exchange's.
  ran: (connectionId: string | null, sql: string, boxQuestion: string | null) => void;
}

// Whether the SQL box's text belongs to the newest exchange: it came from that
// question (and may have been edited since), and the box was not emptied or
// filled from the history with another.
function holdsLatestSql(exchanges: readonly Exchange[], boxQuestion: string | null): boolean {
  return boxQuestion !== null && exchanges.at(-1)?.question === boxQuestion;
}

export function useConversationThread(activeId: string | null): ConversationThread {
  const store = conversationThread();
  const { thread, notice } = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => void store.load(), [store]);

  // Another database starts afresh; the first one known is the thread's own.
  const previous = useRef(activeId);
  useEffect(() => {
    if (previous.current !== null && activeId !== null && previous.current !== activeId) void store.startNew(activeId);
    previous.current = activeId;
  }, [activeId, store]);

  const exchanges = thread !== null && thread.connectionId === activeId ? thread.exchanges : [];
  return {
    exchanges,
    notice,
    startNew: () => {
      if (activeId !== null) void store.startNew(activeId);
    },
    before: async (connectionId, question, boxSql, boxQuestion) => {
      if (connectionId === null) return [];
      await store.load();
      if (holdsLatestSql(store.exchangesOf(connectionId), boxQuestion)) await store.reviseLatest(connectionId, boxSql);
      return earlierExchanges(store.exchangesOf(connectionId), question);
    },
    answered: (connectionId, question, sql) => {
      if (connectionId !== null && question.trim() !== '' && sql.trim() !== '') void store.add(connectionId, { question, sql });
    },
    ran: (connectionId, sql, boxQuestion) => {
      if (connectionId !== null && holdsLatestSql(store.exchangesOf(connectionId), boxQuestion)) void store.reviseLatest(connectionId, sql);
    },
  };
}
