import { beforeEach, describe, expect, it } from 'vitest';

import {
  earlierExchanges,
  MAX_EXCHANGES,
  parseThread,
  resetConversationThread,
  serializeThread,
  THREAD_FILE,
  withExchange,
  withLatestSql,
  type Thread,
} from './threads';
import { MAX_KEPT_SQL } from './history';
import { setHost } from '../bridge/host';
import { CONFIG_DIR, MemoryHost } from '../testing/memoryHost';

const FILE = `${CONFIG_DIR}/${THREAD_FILE}`;
const revenue = { question: 'Revenue per country last year', sql: 'SELECT country, sum(total) FROM orders GROUP BY 1' };
const topFive = { question: 'Only the top five', sql: 'SELECT country, sum(total) FROM orders GROUP BY 1 ORDER BY 2 DESC LIMIT 5' };

describe('the thread as a value', () => {
  const thread: Thread = { connectionId: 'shop', exchanges: [revenue] };

  it('adds at the end and keeps the newest exchanges beyond the limit', () => {
    let long: Thread = { connectionId: 'shop', exchanges: [] };
    for (let i = 0; i < 5; i += 1) long = withExchange(long, { question: `q${i}`, sql: `SELECT ${i}` }, 3);
    expect(long.exchanges.map((exchange) => exchange.question)).toEqual(['q2', 'q3', 'q4']);
    expect(withExchange(thread, topFive).exchanges).toEqual([revenue, topFive]);
    expect(withExchange(thread, { question: 'q', sql: 'x'.repeat(MAX_KEPT_SQL + 10) }).exchanges[1]?.sql).toHaveLength(MAX_KEPT_SQL);
  });

  it('the newest question asked again replaces its exchange, and does not follow itself', () => {
    const again = { ...revenue, sql: 'SELECT 2' };
    expect(withExchange({ ...thread, exchanges: [topFive, revenue] }, again).exchanges).toEqual([topFive, again]);
    expect(earlierExchanges([topFive, revenue], revenue.question)).toEqual([topFive]);
    expect(earlierExchanges([revenue, topFive], revenue.question)).toEqual([revenue, topFive]);
  });

  it.each([
    ['the edited SQL replaces the newest exchange\'s', 'SELECT 2', [{ ...revenue, sql: 'SELECT 2' }]],
    ['an emptied box changes nothing', '  ', [revenue]],
    ['the same SQL changes nothing', revenue.sql, [revenue]],
  ])('the SQL the user has now: %s', (_case, sql, expected) => {
    expect(withLatestSql(thread, sql).exchanges).toEqual(expected);
  });

  it('an empty thread has no exchange to revise', () => {
    const empty: Thread = { connectionId: 'shop', exchanges: [] };
    expect(withLatestSql(empty, 'SELECT 1')).toBe(empty);
  });

  it('reads back what it wrote', () => {
    const written: Thread = { connectionId: 'shop', exchanges: [revenue, topFive] };
    expect(parseThread(serializeThread(written))).toEqual(written);
  });

  it.each([
    ['not JSON', '{"connectionId": "shop", "exch'],
    ['a list', '[]'],
    ['no connection', '{"exchanges": []}'],
    ['no list of exchanges', '{"connectionId": "shop", "exchanges": {}}'],
    ['an exchange without its SQL', '{"connectionId": "shop", "exchanges": [{"question": "q"}]}'],
    ['an exchange that is null', '{"connectionId": "shop", "exchanges": [null]}'],
  ])('a file that is not a thread: %s', (_case, text) => {
    expect(() => parseThread(text)).toThrow();
  });

  it(`a file with more than ${MAX_EXCHANGES} exchanges keeps the newest`, () => {
    const exchanges = Array.from({ length: MAX_EXCHANGES + 2 }, (_, i) => ({ question: `q${i}`, sql: `SELECT ${i}` }));
    const read = parseThread(JSON.stringify({ connectionId: 'shop', exchanges }));
    expect(read.exchanges).toHaveLength(MAX_EXCHANGES);
    expect(read.exchanges[0]?.question).toBe('q2');
  });
});

describe('ThreadStore', () => {
  let memory: MemoryHost;

  beforeEach(() => {
    memory = new MemoryHost();
    setHost(memory);
  });

  it('survives a restart: each change is the whole file, read back by the next start', async () => {
    const thread = resetConversationThread();
    await thread.add('shop', revenue);
    await thread.reviseLatest('shop', 'SELECT 1');
    await thread.add('shop', topFive);
    expect(parseThread(memory.files.get(FILE)!)).toEqual({ connectionId: 'shop', exchanges: [{ ...revenue, sql: 'SELECT 1' }, topFive] });

    const next = resetConversationThread();
    await next.load();
    expect(next.exchangesOf('shop')).toEqual([{ ...revenue, sql: 'SELECT 1' }, topFive]);
    expect(next.exchangesOf('warehouse')).toEqual([]);
  });

  it('a new thread, or a question about another connection, leaves nothing of the thread before', async () => {
    const thread = resetConversationThread();
    await thread.add('shop', revenue);
    await thread.startNew('shop');
    expect(thread.exchangesOf('shop')).toEqual([]);
    expect(parseThread(memory.files.get(FILE)!)).toEqual({ connectionId: 'shop', exchanges: [] });

    await thread.add('shop', revenue);
    await thread.add('warehouse', topFive);
    expect(thread.exchangesOf('shop')).toEqual([]);
    expect(thread.exchangesOf('warehouse')).toEqual([topFive]);
    // A revision for a connection whose thread this is not changes nothing.
    await thread.reviseLatest('shop', 'SELECT 9');
    expect(thread.exchangesOf('warehouse')).toEqual([topFive]);
  });

  it('a damaged file: kept aside, a new thread begins, the notice says so, and the next change writes a whole file', async () => {
    memory.directories.add(CONFIG_DIR);
    const damaged = '{"connectionId": "shop", "exchanges": [{"question": "Reven';
    memory.files.set(FILE, damaged);
    const thread = resetConversationThread();
    await thread.load();
    const { thread: read, loaded, notice } = thread.getSnapshot();
    expect({ read, loaded }).toEqual({ read: null, loaded: true });
    const kept = [...memory.files.keys()].filter((name) => name.includes('thread.unreadable-'));
    expect(kept).toHaveLength(1);
    expect(memory.files.get(kept[0]!)).toBe(damaged);
    expect(notice).toContain(`it is kept as ${kept[0]!}, and a new thread begins`);

    await thread.add('shop', topFive);
    expect(parseThread(memory.files.get(FILE)!)).toEqual({ connectionId: 'shop', exchanges: [topFive] });
  });

  it('a failed write is shown and the thread goes on in memory; the next write saves it whole', async () => {
    const thread = resetConversationThread();
    memory.failWrites = true;
    await thread.add('shop', revenue);
    expect(thread.getSnapshot().notice).toMatch(/^The thread cannot be saved \(.*disk full.*\)/);
    expect(thread.exchangesOf('shop')).toEqual([revenue]);
    memory.failWrites = false;
    await thread.add('shop', topFive);
    expect(thread.getSnapshot().notice).toBeNull();
    expect(parseThread(memory.files.get(FILE)!).exchanges).toEqual([revenue, topFive]);
  });

  it('overlapping changes end with the file holding the last thread', async () => {
    const thread = resetConversationThread();
    await Promise.all([thread.add('shop', revenue), thread.add('shop', topFive), thread.reviseLatest('shop', 'SELECT 5')]);
    expect(parseThread(memory.files.get(FILE)!).exchanges).toEqual([revenue, { ...topFive, sql: 'SELECT 5' }]);
  });
});
