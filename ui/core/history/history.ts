// Every SQL text the user executed, with what came of it: kept newest first,
// the last HISTORY_LIMIT per connection, in history.jsonl beside config.json
// (one entry per line, so that a damaged line costs only itself). Each
// execution appends its line; the file is rewritten whole only now and then,
// to drop the lines beyond the limit, so no single write grows with it.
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
  // Its first MAX_KEPT_SQL characters when it was longer.
  sql: string;
  // Present when `sql` was cut: then `sqlLength` is the length of the whole text.
  sqlCut?: true;
  sqlLength?: number;
  // Rows of a result, or null when the run failed.
  rowCount: number | null;
  error: string | null;
  elapsedMs: number | null;
  // The user said "Don't use as an example": this question and SQL never go
  // to the model as an example again.
  notExample?: true;
}

export const HISTORY_LIMIT = 1000;
export const HISTORY_FILE = 'history.jsonl';
// A server's error can be long (a whole statement quoted back); its start says enough.
export const MAX_KEPT_ERROR = 2000;
// Every line is small, so that an append stays small and a thousand entries a
// connection stay far below the bridge's message limit when the file is rewritten.
export const MAX_KEPT_SQL = 16 * 1024;
export const MAX_KEPT_QUESTION = 4000;
// The file is rewritten once it holds this many lines more than the entries kept.
export const COMPACT_AFTER_DROPPED = HISTORY_LIMIT / 2;
// A rewrite goes in pieces of at most this many characters (UTF-16 units): even
// of three-byte characters, each piece is well within one bridge message.
export const WRITE_PIECE = 8 * 1024 * 1024;

// An entry as it is kept: long texts cut to their start, the SQL with a note of its length.
export function keptEntry(entry: HistoryEntry): HistoryEntry {
  const kept = { ...entry };
  if (kept.error !== null && kept.error.length > MAX_KEPT_ERROR) kept.error = `${kept.error.slice(0, MAX_KEPT_ERROR)}…`;
  if (kept.question !== null && kept.question.length > MAX_KEPT_QUESTION) kept.question = `${kept.question.slice(0, MAX_KEPT_QUESTION)}…`;
  if (kept.sql.length > MAX_KEPT_SQL) {
    Object.assign(kept, { sql: kept.sql.slice(0, MAX_KEPT_SQL), sqlCut: true, sqlLength: entry.sqlLength ?? entry.sql.length });
  }
  return kept;
}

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

// Whether two entries are the same question and SQL asked of the same connection.
export function samePair(a: HistoryEntry, b: HistoryEntry): boolean {
  return a.connectionId === b.connectionId && a.question === b.question && a.sql === b.sql;
}

// The entries with every run of `entry`'s question and SQL marked as no example.
export function markedNotExample(entries: readonly HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return entries.map((kept) => (samePair(kept, entry) && kept.notExample !== true ? { ...kept, notExample: true } : kept));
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
  const entry: HistoryEntry = { at, connectionId, connection, question, sql, rowCount, error, elapsedMs };
  const { sqlCut, sqlLength, notExample } = record;
  if (sqlCut === true && typeof sqlLength === 'number' && Number.isInteger(sqlLength) && sqlLength >= sql.length) {
    Object.assign(entry, { sqlCut, sqlLength });
  }
  if (notExample === true) entry.notExample = true;
  return entry;
}

export interface ReadHistory {
  // Newest first.
  entries: HistoryEntry[];
  // Lines that are not entries (a damaged or hand-edited file).
  unreadable: number;
  // The text ends in the start of an entry as this app writes one, without
  // its line break: an append cut short (the app killed, the disk full). Not
  // damage: nothing whole is lost.
  cutShort: boolean;
}

// How every line this app writes begins (JSON.stringify keeps the order of the fields).
const LINE_START = '{"at":"';

// The file's text as entries, newest first; blank lines are nothing. Entries
// are ordered by their time: files of earlier versions hold the newest first,
// and a rewrite of a very large history puts its newest part first. Between
// equal times the later line is the newer, as appends write them.
export function parseHistory(text: string): ReadHistory {
  const read: { entry: HistoryEntry; time: number }[] = [];
  let unreadable = 0;
  let cutShort = false;
  const lines = text.split('\n');
  lines.forEach((line, index) => {
    if (line.trim() === '') return;
    const entry = readEntry(line);
    if (entry) read.push({ entry, time: Date.parse(entry.at) });
    else if (index === lines.length - 1 && (line.startsWith(LINE_START) || LINE_START.startsWith(line))) cutShort = true;
    else unreadable += 1;
  });
  read.reverse();
  const entries = read.sort((a, b) => b.time - a.time).map(({ entry }) => entry);
  return { entries, unreadable, cutShort };
}

// Lines of entries given newest first, written oldest first, as appends add them.
function linesOldestFirst(entries: readonly HistoryEntry[]): string {
  let text = '';
  for (let index = entries.length - 1; index >= 0; index -= 1) text += `${JSON.stringify(entries[index])}\n`;
  return text;
}

// The whole file for entries given newest first.
export function serializeHistory(entries: readonly HistoryEntry[]): string {
  return linesOldestFirst(entries);
}

// The whole file in pieces of whole lines of at most `pieceSize` characters
// (unless one line alone is longer): the newest entries in the first piece,
// older ones in each next; within a piece, oldest first.
export function historyPieces(entries: readonly HistoryEntry[], pieceSize = WRITE_PIECE): string[] {
  const pieces: string[] = [];
  let start = 0;
  let size = 0;
  entries.forEach((entry, index) => {
    const length = JSON.stringify(entry).length + 1;
    if (index > start && size + length > pieceSize) {
      pieces.push(linesOldestFirst(entries.slice(start, index)));
      start = index;
      size = 0;
    }
    size += length;
  });
  return [...pieces, linesOldestFirst(entries.slice(start))];
}

// What an append adds for entries given oldest first.
export function appendedLines(added: readonly HistoryEntry[]): string {
  return added.map((entry) => `${JSON.stringify(entry)}\n`).join('');
}

// The newest `limit` entries of each connection, in their order.
export function withinLimit(entries: readonly HistoryEntry[], limit = HISTORY_LIMIT): HistoryEntry[] {
  const counts = new Map<string, number>();
  return entries.filter((entry) => {
    const count = (counts.get(entry.connectionId) ?? 0) + 1;
    counts.set(entry.connectionId, count);
    return count <= limit;
  });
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

export interface HistoryOptions {
  limit?: number;
  compactAfterDropped?: number;
  writePiece?: number;
}

// The history of this run: loaded once, added to after every execution, each
// addition appended to the file. Views subscribe to its snapshot.
export class HistoryStore {
  private state: HistorySnapshot = { entries: [], loaded: false, notice: null };
  private readonly listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  // Why this run writes nothing over the file; null when it does.
  private notSaved: string | null = null;
  private queued: Promise<void> | null = null;
  private tail: Promise<void> = Promise.resolve();
  // Entries kept in memory but not yet in the file, oldest first.
  private unwritten: HistoryEntry[] = [];
  // Lines the file holds, whether kept or beyond the limit.
  private linesInFile = 0;
  // The file must be rewritten before anything is added to it: its end is
  // not a whole line, it holds damage already kept aside, or an append failed.
  private rewriteNext = false;
  private readonly limit: number;
  private readonly compactAfterDropped: number;
  private readonly writePiece: number;

  constructor(options: HistoryOptions = {}) {
    this.limit = options.limit ?? HISTORY_LIMIT;
    this.compactAfterDropped = options.compactAfterDropped ?? COMPACT_AFTER_DROPPED;
    this.writePiece = options.writePiece ?? WRITE_PIECE;
  }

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

  // Adds an entry in front and appends it to the file; completes once it is
  // written (or, when this run saves no history, at once). A failed write is
  // logged and shown in the panel; the entry stays for this run and the next
  // write, a whole one, saves it too.
  async record(entry: HistoryEntry): Promise<void> {
    await this.load();
    const kept = keptEntry(entry);
    this.update({ entries: addEntry(this.state.entries, kept, this.limit) });
    if (this.notSaved !== null) return;
    this.unwritten.push(kept);
    try {
      await this.save();
      if (this.state.notice !== null && this.state.notice.startsWith(CANNOT_SAVE)) this.update({ notice: null });
    } catch (error) {
      const notice = `${CANNOT_SAVE} (${errorMessage(error)}); this run's queries are kept until the application quits`;
      logError(notice);
      this.update({ notice });
    }
  }

  // "Don't use as an example" on an entry: the file is rewritten with every
  // run of the same question and SQL marked.
  async markNotExample(entry: HistoryEntry): Promise<void> {
    await this.load();
    this.update({ entries: markedNotExample(this.state.entries, entry) });
    if (this.notSaved !== null) return;
    this.rewriteNext = true;
    try {
      await this.save();
    } catch (error) {
      const notice = `${CANNOT_SAVE} (${errorMessage(error)}); the mark is kept until the application quits`;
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
    const { entries: read, unreadable, cutShort } = parseHistory(text);
    const entries = withinLimit(read, this.limit);
    this.linesInFile = read.length + unreadable;
    // Anything but whole lines at the end would run into the next append.
    this.rewriteNext = unreadable > 0 || (text !== '' && !text.endsWith('\n'));
    if (cutShort) logError(`The last line of ${file} is cut short (an addition that did not finish); its ${read.length} whole entries are kept`);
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

  // Overlapping saves merge: one write of what is new follows the one under way.
  private save(): Promise<void> {
    if (this.queued) return this.queued;
    const run = this.tail.then(async () => {
      this.queued = null;
      const { fs } = host();
      const { dir, file } = await this.historyFile();
      if (!(await fs.exists(dir))) await fs.mkdir(dir);
      const { entries } = this.state;
      const added = this.unwritten.splice(0);
      if (this.rewriteNext || this.linesInFile + added.length - entries.length >= this.compactAfterDropped) {
        await this.rewrite(file, entries);
        return;
      }
      try {
        await fs.appendTextFile(file, appendedLines(added));
        this.linesInFile += added.length;
      } catch (error) {
        // Part of the lines may have reached the file.
        this.rewriteNext = true;
        throw error;
      }
    });
    this.queued = run;
    this.tail = run.catch(() => undefined);
    return run;
  }

  // The file whole, without the lines beyond the limit: the newest entries
  // replace it in one step, older ones follow in appends, so a rewrite cut
  // short loses at most the oldest entries.
  private async rewrite(file: string, entries: readonly HistoryEntry[]): Promise<void> {
    const { fs } = host();
    this.rewriteNext = true;
    const [first = '', ...rest] = historyPieces(entries, this.writePiece);
    await fs.writeTextFile(file, first);
    for (const piece of rest) await fs.appendTextFile(file, piece);
    this.linesInFile = entries.length;
    this.rewriteNext = false;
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
