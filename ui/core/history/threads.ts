// The conversation the user is having with one database: each question asked
// in it and the SQL the user has for it now (their edits count; the user's SQL
// is the truth). A new question in the thread is a follow-up, and the prompt
// carries the earlier exchanges. The thread is kept in thread.json beside
// config.json, replaced whole on each change, so it survives a restart; a
// file that cannot be read is kept aside and the app starts a new thread.
import { host } from '../bridge/host';
import { errorMessage, logError } from '../common/log';
import { MAX_KEPT_QUESTION, MAX_KEPT_SQL } from './history';

export interface Exchange {
  question: string;
  sql: string;
}

export interface Thread {
  // The connection the thread is about: another one starts afresh.
  connectionId: string;
  // Oldest first.
  exchanges: Exchange[];
}

export const THREAD_FILE = 'thread.json';
// A thread longer than this keeps its newest exchanges: older ones would
// never fit a prompt beside the schema anyway.
export const MAX_EXCHANGES = 50;

function keptText(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) : text;
}

// The thread with `exchange` at its end, the oldest dropped beyond the limit.
// The newest question asked again is asked anew: its answer replaces the one before.
export function withExchange(thread: Thread, exchange: Exchange, limit = MAX_EXCHANGES): Thread {
  const kept = { question: keptText(exchange.question, MAX_KEPT_QUESTION), sql: keptText(exchange.sql, MAX_KEPT_SQL) };
  return { ...thread, exchanges: [...earlierExchanges(thread.exchanges, kept.question), kept].slice(-limit) };
}

// The exchanges a new question follows: all of them, but for the newest when
// it is the same question asked again.
export function earlierExchanges(exchanges: readonly Exchange[], question: string): Exchange[] {
  const last = exchanges.at(-1);
  return last !== undefined && last.question === keptText(question, MAX_KEPT_QUESTION) ? exchanges.slice(0, -1) : [...exchanges];
}

// The thread with its newest exchange's SQL as the user has it now. An empty
// SQL box says nothing about the answer, so it changes nothing.
export function withLatestSql(thread: Thread, sql: string): Thread {
  const last = thread.exchanges.at(-1);
  if (last === undefined || sql.trim() === '' || last.sql === sql) return thread;
  return { ...thread, exchanges: [...thread.exchanges.slice(0, -1), { ...last, sql: keptText(sql, MAX_KEPT_SQL) }] };
}

export function emptyThread(connectionId: string): Thread {
  return { connectionId, exchanges: [] };
}

export function serializeThread(thread: Thread): string {
  return JSON.stringify({ connectionId: thread.connectionId, exchanges: thread.exchanges }, null, 1);
}

// The file's text as a thread; throws when it is not one. A thread is small
// and whole: part of one would tell the model a different conversation.
export function parseThread(text: string): Thread {
  const value: unknown = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('not a thread');
  const { connectionId, exchanges } = value as Record<string, unknown>;
  if (typeof connectionId !== 'string') throw new Error('the thread names no connection');
  if (!Array.isArray(exchanges)) throw new Error('the thread has no list of exchanges');
  const read = exchanges.map((exchange: unknown, index) => {
    const { question, sql } = (exchange ?? {}) as Record<string, unknown>;
    if (typeof question !== 'string' || typeof sql !== 'string') throw new Error(`exchange ${index + 1} is not a question and its SQL`);
    return { question, sql };
  });
  return { connectionId, exchanges: read.slice(-MAX_EXCHANGES) };
}

export interface ThreadSnapshot {
  // Null until loaded, and when no thread was ever started.
  thread: Thread | null;
  loaded: boolean;
  // What went wrong with the file; null when nothing did.
  notice: string | null;
}

const CANNOT_SAVE = 'The thread cannot be saved';

function timestampForFileName(date: Date): string {
  return date.toISOString().replace(/\..*$/, '').replaceAll(':', '-');
}

// The thread of this run: loaded once, each change written as the whole file.
// Overlapping writes merge into one of the newest thread after the one under way.
export class ThreadStore {
  private state: ThreadSnapshot = { thread: null, loaded: false, notice: null };
  private readonly listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  // Why this run writes nothing over the file; null when it does.
  private notSaved: string | null = null;
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();

  getSnapshot = (): ThreadSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  // The exchanges of the thread about `connectionId`: none when the kept
  // thread is about another connection.
  exchangesOf(connectionId: string | null): readonly Exchange[] {
    const { thread } = this.state;
    return thread !== null && thread.connectionId === connectionId ? thread.exchanges : [];
  }

  // Reads the file once; later calls wait for that read. Never fails.
  load(): Promise<void> {
    this.loading ??= this.read().then(
      (read) => this.update({ ...read, loaded: true }),
      (error: unknown) => this.update({ thread: null, loaded: true, notice: this.giveUpSaving(`The thread could not be loaded (${errorMessage(error)})`) }),
    );
    return this.loading;
  }

  // A question and its SQL at the end of the thread about `connectionId`; a
  // thread about another connection gives way to a new one.
  async add(connectionId: string, exchange: Exchange): Promise<void> {
    await this.load();
    const current = this.state.thread?.connectionId === connectionId ? this.state.thread : emptyThread(connectionId);
    await this.change(withExchange(current, exchange));
  }

  // The SQL the user has now for the newest exchange.
  async reviseLatest(connectionId: string, sql: string): Promise<void> {
    await this.load();
    const { thread } = this.state;
    if (thread === null || thread.connectionId !== connectionId) return;
    const revised = withLatestSql(thread, sql);
    if (revised !== thread) await this.change(revised);
  }

  // "New thread", or another database: nothing of the thread before goes to the model again.
  async startNew(connectionId: string): Promise<void> {
    await this.load();
    const { thread } = this.state;
    if (thread === null || (thread.exchanges.length === 0 && thread.connectionId === connectionId)) return;
    await this.change(emptyThread(connectionId));
  }

  private async change(thread: Thread): Promise<void> {
    this.update({ thread });
    if (this.notSaved !== null) return;
    try {
      await this.save();
      if (this.state.notice?.startsWith(CANNOT_SAVE) === true) this.update({ notice: null });
    } catch (error) {
      const notice = `${CANNOT_SAVE} (${errorMessage(error)}); it is kept until the application quits`;
      logError(notice);
      this.update({ notice });
    }
  }

  private async threadFile(): Promise<{ dir: string; file: string }> {
    const { path } = host();
    const dir = await path.appConfigDir();
    return { dir, file: await path.join(dir, THREAD_FILE) };
  }

  private async read(): Promise<Omit<ThreadSnapshot, 'loaded'>> {
    const { fs, path } = host();
    const { dir, file } = await this.threadFile();
    let text: string;
    try {
      if (!(await fs.exists(file))) return { thread: null, notice: null };
      text = await fs.readTextFile(file);
    } catch (error) {
      return { thread: null, notice: this.giveUpSaving(`${file} cannot be read (${errorMessage(error)}); it is left untouched`) };
    }
    try {
      return { thread: parseThread(text), notice: null };
    } catch (error) {
      // Kept aside before anything is written over it.
      const kept = await path.join(dir, `thread.unreadable-${timestampForFileName(new Date())}.json`);
      const damage = `${file} could not be read (${errorMessage(error)})`;
      try {
        await fs.writeTextFile(kept, text);
      } catch (keepError) {
        return { thread: null, notice: this.giveUpSaving(`${damage} and cannot be kept aside (${errorMessage(keepError)}); it is left untouched`) };
      }
      const notice = `${damage}; it is kept as ${kept}, and a new thread begins`;
      logError(notice);
      return { thread: null, notice };
    }
  }

  private giveUpSaving(reason: string): string {
    this.notSaved = `${reason}; this run's thread is not saved`;
    logError(this.notSaved);
    return this.notSaved;
  }

  private save(): Promise<void> {
    if (this.queued) return this.queued;
    const run = this.tail.then(async () => {
      this.queued = null;
      const { fs } = host();
      const { dir, file } = await this.threadFile();
      const { thread } = this.state;
      if (thread === null) return;
      if (!(await fs.exists(dir))) await fs.mkdir(dir);
      await fs.writeTextFile(file, serializeThread(thread));
    });
    this.queued = run;
    this.tail = run.catch(() => undefined);
    return run;
  }

  private update(change: Partial<ThreadSnapshot>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

let store = new ThreadStore();

// The application's one thread.
export function conversationThread(): ThreadStore {
  return store;
}

// A fresh store, as at the start of the application (tests start over with it).
export function resetConversationThread(): ThreadStore {
  store = new ThreadStore();
  return store;
}
