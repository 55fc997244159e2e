import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ConversationLine } from './ConversationLine';
import { foldedSql, ThreadPanel } from './ThreadPanel';

afterEach(cleanup);

const revenue = { question: 'Revenue per country', sql: 'SELECT country,\n       sum(total)\n  FROM orders\n GROUP BY 1' };
const topFive = { question: 'Only the top five', sql: 'SELECT 1' };

describe('the thread above the question box', () => {
  it('lists each earlier question with its SQL on one line, oldest first; New thread leaves it', () => {
    const onNewThread = vi.fn();
    render(<ThreadPanel exchanges={[revenue, topFive]} notice={null} onNewThread={onNewThread} />);
    const list = screen.getByRole('list', { name: 'Earlier questions of the thread' });
    expect(within(list).getAllByRole('listitem').map((item) => item.textContent)).toEqual([
      'Revenue per countrySELECT country, sum(total) FROM orders GROUP BY 1',
      'Only the top fiveSELECT 1',
    ]);
    expect(screen.getByText('Follow-up to 2 earlier questions')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'New thread' }));
    expect(onNewThread).toHaveBeenCalledOnce();
  });

  it.each([
    ['no thread: nothing', null, 0],
    ['no thread but a notice: the notice alone', 'The thread cannot be saved (disk full)', 1],
  ])('%s', (_case, notice, paragraphs) => {
    const { container } = render(<ThreadPanel exchanges={[]} notice={notice} onNewThread={() => {}} />);
    expect(container.querySelectorAll('p')).toHaveLength(paragraphs);
    expect(screen.queryByRole('button', { name: 'New thread' })).toBeNull();
  });

  it('folds any white space of the SQL into single spaces', () => {
    expect(foldedSql('  SELECT a,\n\tb\r\n FROM t  ')).toBe('SELECT a, b FROM t');
  });
});

describe('the examples line under the question box', () => {
  it.each([
    ['two examples, the whole thread', { examples: [revenue, topFive], threadSent: 1, threadTotal: 1 }, '2 examples from your history', null],
    ['one example', { examples: [revenue], threadSent: 0, threadTotal: 0 }, '1 example from your history', null],
    ['no example, part of the thread', { examples: [], threadSent: 3, threadTotal: 8 }, null, "Only the newest 3 of the thread's 8 questions fit the model's window"],
    ['nothing to say', { examples: [], threadSent: 2, threadTotal: 2 }, null, null],
  ])('%s', (_case, context, summary, note) => {
    const { container } = render(<ConversationLine context={context} />);
    expect(container.querySelector('.conversation-line-summary')?.textContent ?? null).toBe(summary);
    expect(container.querySelector('.conversation-line-note')?.textContent ?? null).toBe(note);
  });

  it('opens the list of the examples sent', () => {
    render(<ConversationLine context={{ examples: [revenue, topFive], threadSent: 0, threadTotal: 0 }} />);
    expect(screen.queryByRole('list')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '2 examples from your history' }));
    const items = within(screen.getByRole('list', { name: 'Examples given to the model' })).getAllByRole('listitem');
    expect(items.map((item) => item.textContent)).toEqual([`${revenue.question}${foldedSql(revenue.sql)}`, 'Only the top fiveSELECT 1']);
  });
});
