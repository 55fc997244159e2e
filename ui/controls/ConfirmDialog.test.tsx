import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { ConfirmDialog } from './ConfirmDialog';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function open() {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  render(
    <ConfirmDialog open title="Run these changes?" confirmText="Run" onConfirm={onConfirm} onCancel={onCancel}>
      <p>DROP TABLE staging</p>
    </ConfirmDialog>,
  );
  return { onConfirm, onCancel, user: userEvent.setup() };
}

describe('a confirmation', () => {
  it('is an alert dialog named by its title and described by its body, the focus on Cancel', () => {
    open();
    const dialog = screen.getByRole('alertdialog', { name: 'Run these changes?' });
    expect(dialog.getAttribute('aria-describedby')).toBe(screen.getByText('DROP TABLE staging').parentElement?.id);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
  });

  it.each<[string, (user: ReturnType<typeof userEvent.setup>) => Promise<void>, 'confirm' | 'cancel']>([
    ['Escape', (user) => user.keyboard('{Escape}'), 'cancel'],
    ['Return on the focused default', (user) => user.keyboard('{Enter}'), 'cancel'],
    ['a press on Cancel', (user) => user.click(screen.getByRole('button', { name: 'Cancel' })), 'cancel'],
    ['a press on the confirming button', (user) => user.click(screen.getByRole('button', { name: 'Run' })), 'confirm'],
  ])('%s answers %s, once', async (_, act, answer) => {
    const { onConfirm, onCancel, user } = open();
    await act(user);
    expect([onConfirm.mock.calls.length, onCancel.mock.calls.length]).toEqual(answer === 'confirm' ? [1, 0] : [0, 1]);
  });

  it('opens without console warnings about its title or description', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    open();
    expect([...error.mock.calls, ...warn.mock.calls]).toEqual([]);
  });
});
