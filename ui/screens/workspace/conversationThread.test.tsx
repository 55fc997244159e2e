import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { useConversationThread } from './conversationThread';
import { setHost } from '../../core/bridge/host';
import { shell } from '../../core/bridge/shell';
import { parseThread, resetConversationThread, THREAD_FILE } from '../../core/history/threads';
import { CONFIG_DIR, MemoryHost } from '../../core/testing/memoryHost';

const FILE = `${CONFIG_DIR}/${THREAD_FILE}`;
const revenue = { question: 'Revenue per country', sql: 'SELECT country, sum(total) FROM orders GROUP BY 1' };

describe("the workspace's thread", () => {
  let memory: MemoryHost;

  beforeEach(() => {
    memory = new MemoryHost();
    memory.directories.add(CONFIG_DIR);
    memory.files.set(FILE, JSON.stringify({ connectionId: 'a', exchanges: [revenue] }));
    setHost(memory);
    resetConversationThread();
  });

  afterEach(() => {
    cleanup();
    setHost(shell);
  });

  it.each([
    ['the connection of the kept thread, known at the start: the thread goes on', [null, 'a'], [revenue], 'a'],
    ['another database picked: a new thread', ['a', 'b'], [], 'b'],
    ['back to the first: still a new thread', ['a', 'b', 'a'], [], 'a'],
  ])('%s', async (_case, ids, shown, fileConnection) => {
    const { result, rerender } = renderHook(({ id }: { id: string | null }) => useConversationThread(id), {
      initialProps: { id: ids[0]! as string | null },
    });
    for (const id of ids.slice(1)) rerender({ id });
    await waitFor(() => expect(parseThread(memory.files.get(FILE)!).connectionId).toBe(fileConnection));
    await waitFor(() => expect(result.current.exchanges).toEqual(shown));
  });

  it('SQL that ran follows the newest exchange only while the box holds its SQL', async () => {
    const { result } = renderHook(() => useConversationThread('a'));
    await waitFor(() => expect(result.current.exchanges).toEqual([revenue]));
    act(() => result.current.ran('a', 'SELECT 1', null));
    act(() => result.current.ran('a', 'SELECT 2', 'Another question'));
    expect(result.current.exchanges).toEqual([revenue]);
    act(() => result.current.ran('a', 'SELECT 3', revenue.question));
    await waitFor(() => expect(result.current.exchanges).toEqual([{ ...revenue, sql: 'SELECT 3' }]));
    // The next question follows it, with the SQL the box holds now.
    let earlier: unknown;
    await act(async () => {
      earlier = await result.current.before('a', 'Only the top five', 'SELECT 4', revenue.question);
    });
    expect(earlier).toEqual([{ ...revenue, sql: 'SELECT 4' }]);
  });
});
