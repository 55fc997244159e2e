// Every SQL text the user executed, with what came of it: kept newest first,
// the last HISTORY_LIMIT per connection, in history.jsonl beside config.json
// (one entry per line, so that a damaged line costs only itself).
import { host } from '../bridge/host';
import { errorMessage, logError } from '../common/log';

export interface HistoryEntry {
  // When the run started, as an ISO 8601 UTC time.
  at: string;
  connectionId: string;
  // The connection's nickname (or host) at the time: never its password or URL.
  connection: string;
  // The question the SQL was generated from, or null for SQL of the user's own.
  question: string | null;
  sql: string;
  // Rows of a result, or null when the run failed.
  rowCount: number | null;
  error: string | null;
  elapsedMs: number | null;
}

export const HISTORY_LIMIT = 1000;
export const HISTORY_FILE = 'history.jsonl';
// A server's error can be long (a whole statement quoted back); its start says enough.
export const MAX_KEPT_ERROR = 2000;

// The entries with `entry` in front, and the oldest of its connection dropped
// beyond the limit.
export function addEntry(entries: readonly HistoryEntry[], entry: HistoryEntry, limit = HISTORY_LIMIT): HistoryEntry[] {
  const result: HistoryEntry[] = [entry];
  let ofConnection = 1;
  for (const kept of entries) {
    if (kept.connectionId === entry.connectionId) {
      ofConnection += 1;
      if (ofConnection > limit) continue;
    }
    result.push(kept);
  }
  return result;
}

// Entries whose SQL, question, connection or error hold every word of the
// search, in any case; the order stays.
export function searchHistory(entries: readonly HistoryEntry[], search: string): HistoryEntry[] {
  const words = search.toLocaleLowerCase().split(/\s+/).filter((word) => word !== '');
  if (words.length === 0) return [...entries];
  return entries.filter((entry) => {
    const text = [entry.sql, entry.question ?? '', entry.connection, entry.error ?? ''].join('\n').toLocaleLowerCase();
    return words.every((word) => text.includes(word));
  });
}

function isCount(value: unknown): value is number | null {
  return value === null || (typeof value === 'number' && Number.isFinite(value) && value >= 0);
}

// One line of the file as an entry, or null when it is not one.
export function readEntry(line: string): HistoryEntry | null {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const { at, connectionId, connection, question, sql, rowCount, error, elapsedMs } = record;
  if (typeof at !== 'string' || Number.isNaN(Date.parse(at))) return null;
  if (typeof connectionId !== 'string' || typeof connection !== 'string' || typeof sql !== 'string') return null;
  if (question !== null && typeof question !== 'string') return null;
  if (error !== null && typeof error !== 'string') return null;
  if (!isCount(rowCount) || !isCount(elapsedMs)) return null;
  return { at, connectionId, connection, question, sql, rowCount, error, elapsedMs };
}

export interface ReadHistory {
  entries: HistoryEntry[];
  // Lines that are not entries (a damaged or hand-edited file).
  unreadable: number;
}

// The file's text as entries, newest first as written; blank lines are nothing.
export function parseHistory(text: string): ReadHistory {
  const entries: HistoryEntry[] = [];
  let unreadable = 0;
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const entry = readEntry(line);
    if (entry) entries.push(entry);
    else unreadable += 1;
  }
  return { entries, unreadable };
}

export function serializeHistory(entries: readonly HistoryEntry[]): string {
  return entries.map((entry) => JSON.stringify(entry)).join('\n') + (entries.length > 0 ? '\n' : '');
}

function timestampForFileName(date: Date): string {
  return date.toISOString().replace(/\..*$/, '').replaceAll(':', '-');
}

const CANNOT_SAVE = 'The history cannot be saved';

export interface HistorySnapshot {
  entries: readonly HistoryEntry[];
  loaded: boolean;
  // What went wrong with the file, for the History panel; null when nothing did.
  notice: string | null;
}

// The history of this run: loaded once, added to after every execution and
// written whole after each addition. Views subscribe to its snapshot.
export class HistoryStore {
  private state: HistorySnapshot = { entries: [], loaded: false, notice: null };
  private readonly listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  // Why this run writes nothing over the file; null when it does.
  private notSaved: string | null = null;
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();

  getSnapshot = (): HistorySnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  // Reads the file once; later calls wait for that read. Never fails.
  load(): Promise<void> {
    this.loading ??= this.read().then(
      (read) => this.update({ ...read, loaded: true }),
      (error: unknown) => this.update({ entries: [], loaded: true, notice: this.giveUpSaving(`The history could not be loaded (${errorMessage(error)})`) }),
    );
    return this.loading;
  }

  // Adds an entry in front and writes the file; completes once it is written
  // (or, when this run saves no history, at once). A failed write is logged
  // and shown in the panel; the entry stays for this run and the next write
  // tries again.
  async record(entry: HistoryEntry): Promise<void> {
    await this.load();
    const kept = entry.error !== null && entry.error.length > MAX_KEPT_ERROR ? { ...entry, error: `${entry.error.slice(0, MAX_KEPT_ERROR)}…` } : entry;
    this.update({ entries: addEntry(this.state.entries, kept) });
    if (this.notSaved !== null) return;
    try {
      await this.save();
      if (this.state.notice !== null && this.state.notice.startsWith(CANNOT_SAVE)) this.update({ notice: null });
    } catch (error) {
      const notice = `${CANNOT_SAVE} (${errorMessage(error)}); this run's queries are kept until the application quits`;
      logError(notice);
      this.update({ notice });
    }
  }

  private async historyFile(): Promise<{ dir: string; file: string }> {
    const { path } = host();
    const dir = await path.appConfigDir();
    return { dir, file: await path.join(dir, HISTORY_FILE) };
  }

  private async read(): Promise<Omit<HistorySnapshot, 'loaded'>> {
    const { fs, path } = host();
    const { dir, file } = await this.historyFile();
    let text: string;
    try {
      if (!(await fs.exists(file))) return { entries: [], notice: null };
      text = await fs.readTextFile(file);
    } catch (error) {
      return { entries: [], notice: this.giveUpSaving(`${file} cannot be read (${errorMessage(error)}); it is left untouched`) };
    }
    const { entries, unreadable } = parseHistory(text);
    if (unreadable === 0) return { entries, notice: null };
    // The whole text is kept aside before anything is written over it.
    const kept = await path.join(dir, `history.unreadable-${timestampForFileName(new Date())}.jsonl`);
    const damage = `${unreadable} ${unreadable === 1 ? 'line' : 'lines'} of ${file} could not be read`;
    try {
      await fs.writeTextFile(kept, text);
    } catch (error) {
      return { entries, notice: this.giveUpSaving(`${damage} and the file cannot be kept aside (${errorMessage(error)}); it is left untouched`) };
    }
    const notice = `${damage}; the file as it was is kept as ${kept}, and the ${entries.length} readable ${entries.length === 1 ? 'entry is' : 'entries are'} shown`;
    logError(notice);
    return { entries, notice };
  }

  // This run adds to the history in memory only.
  private giveUpSaving(reason: string): string {
    this.notSaved = `${reason}; this run's queries are kept until the application quits and are not saved`;
    logError(this.notSaved);
    return this.notSaved;
  }

  // Overlapping saves merge: one write of the latest entries follows the one under way.
  private save(): Promise<void> {
    if (this.queued) return this.queued;
    const run = this.tail.then(async () => {
      this.queued = null;
      const { fs } = host();
      const { dir, file } = await this.historyFile();
      const text = serializeHistory(this.state.entries);
      if (!(await fs.exists(dir))) await fs.mkdir(dir);
      await fs.writeTextFile(file, text);
    });
    this.queued = run;
    this.tail = run.catch(() => undefined);
    return run;
  }

  private update(change: Partial<HistorySnapshot>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

let store = new HistoryStore();

// The application's one history.
export function queryHistory(): HistoryStore {
  return store;
}

// A fresh store, as at the start of the application (tests start over with it).
export function resetQueryHistory(): HistoryStore {
  store = new HistoryStore();
  return store;
}
