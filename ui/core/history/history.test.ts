import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  addEntry,
  HISTORY_LIMIT,
  historyPieces,
  HistoryStore,
  MAX_KEPT_ERROR,
  MAX_KEPT_QUESTION,
  MAX_KEPT_SQL,
  parseHistory,
  resetQueryHistory,
  searchHistory,
  serializeHistory,
  type HistoryEntry,
} from './history';
import { setHost } from '../bridge/host';
import { shell } from '../bridge/shell';
import { CONFIG_DIR, MemoryHost } from '../testing/memoryHost';

const HISTORY = `${CONFIG_DIR}/history.jsonl`;

function entry(sql: string, fields: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    at: '2026-12-16T10:00:00.000Z',
    connectionId: 'shop',
    connection: 'Shop',
    question: null,
    sql,
    rowCount: 1,
    error: null,
    elapsedMs: 12,
    ...fields,
  };
}

describe('addEntry', () => {
  it('puts the newest first and drops only the oldest of the same connection beyond the limit', () => {
    let entries: HistoryEntry[] = [];
    for (let i = 0; i < 3; i += 1) entries = addEntry(entries, entry(`shop ${i}`), 2);
    entries = addEntry(entries, entry('other 0', { connectionId: 'other' }), 2);
    entries = addEntry(entries, entry('shop 3'), 2);
    expect(entries.map((kept) => kept.sql)).toEqual(['shop 3', 'other 0', 'shop 2']);
  });

  it(`keeps ${HISTORY_LIMIT} per connection by default`, () => {
    let entries: HistoryEntry[] = [entry('other', { connectionId: 'other' })];
    for (let i = 0; i < HISTORY_LIMIT + 5; i += 1) entries = addEntry(entries, entry(`SELECT ${i}`));
    const shop = entries.filter((kept) => kept.connectionId === 'shop');
    expect(shop).toHaveLength(HISTORY_LIMIT);
    expect(shop[0]?.sql).toBe(`SELECT ${HISTORY_LIMIT + 4}`);
    expect(shop.at(-1)?.sql).toBe('SELECT 5');
    expect(entries.at(-1)?.sql).toBe('other');
  });
});

describe('searchHistory', () => {
  const entries = [
    entry('SELECT count(*) FROM orders', { question: 'How many Orders?' }),
    entry('SELECT * FROM usres', { error: 'relation "usres" does not exist' }),
    entry('SELECT 1', { connection: 'Warehouse' }),
  ];

  it.each([
    ['an empty search keeps all', '  ', [0, 1, 2]],
    ['a word of the SQL, in any case', 'from', [0, 1]],
    ['the question', 'orders?', [0]],
    ['the error', 'does not exist', [1]],
    ['the connection', 'warehouse', [2]],
    ['every word must be found, in any order', 'orders count', [0]],
    ['nothing found', 'delete', []],
  ])('%s', (_case, search, expected) => {
    expect(searchHistory(entries, search)).toEqual(expected.map((index) => entries[index]));
  });
});

describe('the file text', () => {
  it('reads back what it wrote, newest first', () => {
    const entries = [entry('SELECT 2', { question: 'Two?', rowCount: null, error: 'boom', elapsedMs: null }), entry('SELECT\n1')];
    const text = serializeHistory(entries);
    expect(text.split('\n')).toHaveLength(3);
    expect(parseHistory(text)).toEqual({ entries, unreadable: 0, cutShort: false });
    expect(serializeHistory([])).toBe('');
  });

  it('counts the lines that are not entries and keeps the rest', () => {
    const good = JSON.stringify(entry('SELECT 1'));
    const text = [
      good,
      '{"at": "2026-12-16T10:00:00Z", "sql": "no connection"}',
      JSON.stringify({ ...entry('bad count'), rowCount: -1 }),
      JSON.stringify({ ...entry('bad time'), at: 'yesterday' }),
      '[1, 2]',
      '',
      good.slice(0, 30),
    ].join('\n');
    expect(parseHistory(text)).toEqual({ entries: [entry('SELECT 1')], unreadable: 4, cutShort: true });
  });
});

describe('the file text, as appends and rewrites leave it', () => {
  const at = (minute: number) => `2026-12-16T10:${String(minute).padStart(2, '0')}:00.000Z`;

  it('reads a file of an earlier version, newest first, and lines appended after it, in the order of their times', () => {
    const earlier = [entry('SELECT 3', { at: at(3) }), entry('SELECT 2', { at: at(2) }), entry('SELECT 1', { at: at(1) })];
    const oldFile = earlier.map((kept) => JSON.stringify(kept)).join('\n') + '\n';
    const appended = `${JSON.stringify(entry('SELECT 4', { at: at(4) }))}\n${JSON.stringify(entry('SELECT 5', { at: at(5) }))}\n`;
    expect(parseHistory(oldFile).entries.map((kept) => kept.sql)).toEqual(['SELECT 3', 'SELECT 2', 'SELECT 1']);
    expect(parseHistory(oldFile + appended).entries.map((kept) => kept.sql)).toEqual(['SELECT 5', 'SELECT 4', 'SELECT 3', 'SELECT 2', 'SELECT 1']);
  });

  it('a last line cut short is not damage: every whole entry is kept', () => {
    const whole = serializeHistory([entry('SELECT 2'), entry('SELECT 1')]);
    const cut = JSON.stringify(entry('SELECT 3'));
    for (const length of [1, 7, 40, cut.length - 1]) {
      expect(parseHistory(whole + cut.slice(0, length))).toEqual({ entries: [entry('SELECT 2'), entry('SELECT 1')], unreadable: 0, cutShort: true });
    }
    // Anything else without its line break is damage.
    expect(parseHistory(`${whole}not json`)).toMatchObject({ unreadable: 1, cutShort: false });
  });

  it('a rewrite in pieces puts the newest in the first piece and reads back whole', () => {
    const entries = Array.from({ length: 10 }, (_, index) => entry(`SELECT ${9 - index}`, { at: at(9 - index) }));
    const lineLength = JSON.stringify(entries[0]).length + 1;
    const pieces = historyPieces(entries, lineLength * 4);
    expect(pieces.map((piece) => piece.split('\n').length - 1)).toEqual([4, 4, 2]);
    expect(parseHistory(pieces[0]!).entries.map((kept) => kept.sql)).toEqual(['SELECT 9', 'SELECT 8', 'SELECT 7', 'SELECT 6']);
    expect(parseHistory(pieces.join('')).entries).toEqual(entries);
    expect(historyPieces([])).toEqual(['']);
  });

  it('an entry with its SQL cut reads back with the note; a note that does not fit the text is left out', () => {
    const cut = entry('SELECT 1', { sqlCut: true, sqlLength: 50000 });
    expect(parseHistory(serializeHistory([cut])).entries).toEqual([cut]);
    const wrong = { ...entry('SELECT 1'), sqlCut: true, sqlLength: 3 };
    expect(parseHistory(`${JSON.stringify(wrong)}\n`).entries).toEqual([entry('SELECT 1')]);
  });
});

describe('HistoryStore', () => {
  let memory: MemoryHost;

  beforeEach(() => {
    memory = new MemoryHost();
    setHost(memory);
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });

  afterEach(() => {
    setHost(shell);
    vi.restoreAllMocks();
  });

  it('writes every entry and a fresh start reads them back', async () => {
    const history = resetQueryHistory();
    await history.record(entry('SELECT 1'));
    await history.record(entry('SELECT 2'));
    expect(memory.files.get(HISTORY)).toBe(serializeHistory([entry('SELECT 2'), entry('SELECT 1')]));

    const next = resetQueryHistory();
    await next.load();
    expect(next.getSnapshot()).toEqual({ entries: [entry('SELECT 2'), entry('SELECT 1')], loaded: true, notice: null });
  });

  it('keeps only the start of a long error, question or SQL, and notes the length of SQL it cut', async () => {
    const history = resetQueryHistory();
    const sql = `SELECT ${'x'.repeat(MAX_KEPT_SQL)}`;
    await history.record(entry(sql, { error: 'x'.repeat(MAX_KEPT_ERROR + 10), question: 'q'.repeat(MAX_KEPT_QUESTION + 1), rowCount: null }));
    await history.record(entry('SELECT 1'));
    const [short, long] = history.getSnapshot().entries;
    expect(long?.error).toBe(`${'x'.repeat(MAX_KEPT_ERROR)}…`);
    expect(long?.question).toBe(`${'q'.repeat(MAX_KEPT_QUESTION)}…`);
    expect(long).toMatchObject({ sql: sql.slice(0, MAX_KEPT_SQL), sqlCut: true, sqlLength: sql.length });
    expect(short).toEqual(entry('SELECT 1'));
    const next = resetQueryHistory();
    await next.load();
    expect(next.getSnapshot().entries).toEqual([short, long]);
  });

  it('each execution appends one line; an earlier version\'s file is added to, not rewritten', async () => {
    memory.directories.add(CONFIG_DIR);
    const earlier = `${JSON.stringify(entry('SELECT old 2', { at: '2026-12-15T10:02:00.000Z' }))}\n${JSON.stringify(entry('SELECT old 1', { at: '2026-12-15T10:01:00.000Z' }))}\n`;
    memory.files.set(HISTORY, earlier);
    const written: string[] = [];
    const { writeTextFile, appendTextFile } = memory.fs;
    memory.fs.writeTextFile = (path, contents) => (written.push(`write ${contents.length}`), writeTextFile(path, contents));
    memory.fs.appendTextFile = (path, contents) => (written.push(`append ${contents}`), appendTextFile(path, contents));
    const history = resetQueryHistory();
    await history.record(entry('SELECT new'));
    expect(written).toEqual([`append ${JSON.stringify(entry('SELECT new'))}\n`]);
    expect(memory.files.get(HISTORY)).toBe(`${earlier}${JSON.stringify(entry('SELECT new'))}\n`);
    const next = resetQueryHistory();
    await next.load();
    expect(next.getSnapshot().entries.map((kept) => kept.sql)).toEqual(['SELECT new', 'SELECT old 2', 'SELECT old 1']);
  });

  it('a file killed in the middle of an append: every whole entry reads back, and the next write makes the file whole', async () => {
    const history = resetQueryHistory();
    await history.record(entry('SELECT 1'));
    await history.record(entry('SELECT 2'));
    memory.appendCutAfter = 30;
    await history.record(entry('SELECT 3'));
    memory.appendCutAfter = null;
    expect(memory.files.get(HISTORY)).toBe(serializeHistory([entry('SELECT 2'), entry('SELECT 1')]) + JSON.stringify(entry('SELECT 3')).slice(0, 30));

    // As the next start finds it (the app killed there).
    const next = resetQueryHistory();
    await next.load();
    expect(next.getSnapshot()).toEqual({ entries: [entry('SELECT 2'), entry('SELECT 1')], loaded: true, notice: null });
    expect([...memory.files.keys()].filter((name) => name.includes('unreadable'))).toEqual([]);
    await next.record(entry('SELECT 4'));
    expect(memory.files.get(HISTORY)).toBe(serializeHistory([entry('SELECT 4'), entry('SELECT 2'), entry('SELECT 1')]));

    // The run that saw the append fail rewrites the file whole too, with the entry it kept.
    await history.record(entry('SELECT 5'));
    expect(parseHistory(memory.files.get(HISTORY)!)).toEqual({
      entries: ['SELECT 5', 'SELECT 3', 'SELECT 2', 'SELECT 1'].map((sql) => entry(sql)),
      unreadable: 0,
      cutShort: false,
    });
  });

  it('rewrites the file without the lines beyond the limit once enough have gathered, in pieces when it is large', async () => {
    const writes: string[] = [];
    const { writeTextFile, appendTextFile } = memory.fs;
    memory.fs.writeTextFile = (path, contents) => (writes.push('write'), writeTextFile(path, contents));
    memory.fs.appendTextFile = (path, contents) => (writes.push('append'), appendTextFile(path, contents));
    const lineLength = JSON.stringify(entry('SELECT 10', { at: '2026-12-16T10:00:10.000Z' })).length + 1;
    const history = new HistoryStore({ limit: 3, compactAfterDropped: 2, writePiece: lineLength * 2 });
    const lines = () => memory.files.get(HISTORY)!.split('\n').length - 1;
    const at = (n: number) => `2026-12-16T10:00:${n}.000Z`;
    for (let n = 10; n < 14; n += 1) await history.record(entry(`SELECT ${n}`, { at: at(n) }));
    // Four appends: one line beyond the limit of three.
    expect(lines()).toBe(4);
    // The fifth would be the second: the three kept are written instead, two lines in the first piece.
    await history.record(entry('SELECT 14', { at: at(14) }));
    expect(lines()).toBe(3);
    expect(writes).toEqual(['append', 'append', 'append', 'append', 'write', 'append']);
    expect(parseHistory(memory.files.get(HISTORY)!).entries.map((kept) => kept.sql)).toEqual(['SELECT 14', 'SELECT 13', 'SELECT 12']);
    await history.record(entry('SELECT 15', { at: at(15) }));
    expect(writes.at(-1)).toBe('append');
    expect(lines()).toBe(4);
  });

  it('a folder in the place of the file: the panel says so, and the run goes on in memory', async () => {
    memory.directories.add(CONFIG_DIR);
    memory.directories.add(HISTORY);
    const history = resetQueryHistory();
    await history.load();
    await history.record(entry('SELECT 1'));
    expect(history.getSnapshot()).toEqual({
      entries: [entry('SELECT 1')],
      loaded: true,
      notice: `${HISTORY} cannot be read (${HISTORY} is a folder, not a file); it is left untouched; this run's queries are kept until the application quits and are not saved`,
    });
    expect(memory.files.has(HISTORY)).toBe(false);
  });

  it('a damaged file: its readable entries show, the whole text is kept aside before the next write, and the panel says so', async () => {
    memory.directories.add(CONFIG_DIR);
    const damaged = `${JSON.stringify(entry('SELECT kept'))}\n{"at": "2026-12-16T1`;
    memory.files.set(HISTORY, damaged);
    const history = resetQueryHistory();
    await history.load();
    const copies = [...memory.files.keys()].filter((name) => /\/history\.unreadable-[\dT-]+\.jsonl$/.test(name));
    expect(copies).toHaveLength(1);
    expect(memory.files.get(copies[0]!)).toBe(damaged);
    expect(history.getSnapshot().entries).toEqual([entry('SELECT kept')]);
    expect(history.getSnapshot().notice).toBe(
      `1 line of ${HISTORY} could not be read; the file as it was is kept as ${copies[0]}, and the 1 readable entry is shown`,
    );

    await history.record(entry('SELECT new'));
    expect(parseHistory(memory.files.get(HISTORY)!)).toEqual({ entries: [entry('SELECT new'), entry('SELECT kept')], unreadable: 0, cutShort: false });
    // The start after that finds a whole file and says nothing.
    const next = resetQueryHistory();
    await next.load();
    expect(next.getSnapshot().notice).toBeNull();
    expect(next.getSnapshot().entries).toHaveLength(2);
  });

  it.each([
    {
      what: 'a file that cannot be read',
      arrange: (memory: MemoryHost) => memory.unreadable.add(HISTORY),
      notice: `${HISTORY} cannot be read (permission denied: ${HISTORY}); it is left untouched; this run's queries are kept until the application quits and are not saved`,
      entries: [] as string[],
    },
    {
      what: 'a damaged file that cannot be kept aside',
      arrange: (memory: MemoryHost) => {
        memory.failWrites = true;
      },
      notice: `1 line of ${HISTORY} could not be read and the file cannot be kept aside (disk full); it is left untouched; this run's queries are kept until the application quits and are not saved`,
      entries: ['SELECT kept'],
    },
  ])('$what is never written over: the run keeps its queries in memory and says why', async ({ arrange, notice, entries }) => {
    memory.directories.add(CONFIG_DIR);
    const original = `${JSON.stringify(entry('SELECT kept'))}\nnot json`;
    memory.files.set(HISTORY, original);
    arrange(memory);
    const history = resetQueryHistory();
    await history.load();
    memory.failWrites = false;
    await history.record(entry('SELECT new'));
    expect(memory.files.get(HISTORY)).toBe(original);
    expect(history.getSnapshot().notice).toBe(notice);
    expect(history.getSnapshot().entries.map((kept) => kept.sql)).toEqual(['SELECT new', ...entries]);
  });

  it('a failed write is shown, keeps the entry, and the next write saves both', async () => {
    const history = resetQueryHistory();
    memory.failWrites = true;
    await history.record(entry('SELECT 1'));
    expect(history.getSnapshot().notice).toBe(
      "The history cannot be saved (disk full); this run's queries are kept until the application quits",
    );
    memory.failWrites = false;
    await history.record(entry('SELECT 2'));
    expect(history.getSnapshot().notice).toBeNull();
    expect(parseHistory(memory.files.get(HISTORY)!).entries.map((kept) => kept.sql)).toEqual(['SELECT 2', 'SELECT 1']);
  });

  it('"Don\'t use as an example" marks every run of the question and SQL, in a file the next start reads back', async () => {
    const history = resetQueryHistory();
    const pair = { question: 'Revenue?', at: '2026-12-16T10:00:01.000Z' };
    await history.record(entry('SELECT 1', pair));
    await history.record(entry('SELECT 2', { question: 'Revenue?', at: '2026-12-16T10:00:01.500Z' }));
    await history.record(entry('SELECT 1', { ...pair, at: '2026-12-16T10:00:02.000Z' }));
    await history.record(entry('SELECT 1', { ...pair, connectionId: 'warehouse', at: '2026-12-16T10:00:03.000Z' }));
    await history.markNotExample(history.getSnapshot().entries[1]!);
    const marks = (entries: readonly HistoryEntry[]) => entries.map((kept) => [kept.connectionId, kept.sql, kept.notExample ?? false]);
    const expected = [
      ['warehouse', 'SELECT 1', false],
      ['shop', 'SELECT 1', true],
      ['shop', 'SELECT 2', false],
      ['shop', 'SELECT 1', true],
    ];
    expect(marks(history.getSnapshot().entries)).toEqual(expected);
    const next = resetQueryHistory();
    await next.load();
    expect(marks(next.getSnapshot().entries)).toEqual(expected);
    // Later runs append as before.
    await next.record(entry('SELECT 3', { at: '2026-12-16T10:00:04.000Z' }));
    expect(parseHistory(memory.files.get(HISTORY)!).entries).toHaveLength(5);
  });

  it('overlapping records end with the file holding all of them', async () => {
    const history = resetQueryHistory();
    await Promise.all([1, 2, 3, 4].map((n) => history.record(entry(`SELECT ${n}`))));
    expect(parseHistory(memory.files.get(HISTORY)!).entries.map((kept) => kept.sql)).toEqual(['SELECT 4', 'SELECT 3', 'SELECT 2', 'SELECT 1']);
  });
});
