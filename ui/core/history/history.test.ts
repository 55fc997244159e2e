import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  addEntry,
  HISTORY_LIMIT,
  MAX_KEPT_ERROR,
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
    expect(parseHistory(text)).toEqual({ entries, unreadable: 0 });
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
    expect(parseHistory(text)).toEqual({ entries: [entry('SELECT 1')], unreadable: 5 });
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

  it('keeps only the start of a long error', async () => {
    const history = resetQueryHistory();
    await history.record(entry('SELECT', { error: 'x'.repeat(MAX_KEPT_ERROR + 10), rowCount: null }));
    expect(history.getSnapshot().entries[0]?.error).toBe(`${'x'.repeat(MAX_KEPT_ERROR)}…`);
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
    expect(parseHistory(memory.files.get(HISTORY)!)).toEqual({ entries: [entry('SELECT new'), entry('SELECT kept')], unreadable: 0 });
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

  it('overlapping records end with the file holding all of them', async () => {
    const history = resetQueryHistory();
    await Promise.all([1, 2, 3, 4].map((n) => history.record(entry(`SELECT ${n}`))));
    expect(parseHistory(memory.files.get(HISTORY)!).entries.map((kept) => kept.sql)).toEqual(['SELECT 4', 'SELECT 3', 'SELECT 2', 'SELECT 1']);
  });
});
