import { cleanup, render, screen } from '@testing-library/react';
import userEvent, { type UserEvent } from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Switch } from './Switch';

afterEach(cleanup);

// jsdom has no layout; Radix's switch only asks for sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const presses: [string, (user: UserEvent, control: HTMLElement) => Promise<void>][] = [
  ['a pointer press', (user, control) => user.click(control)],
  ['space', async (user, control) => {
    control.focus();
    await user.keyboard(' ');
  }],
  ['Enter', async (user, control) => {
    control.focus();
    await user.keyboard('{Enter}');
  }],
];

describe('switch', () => {
  describe.each(presses)('on %s', (_press, press) => {
    it.each([false, true])('reports the opposite of %s once and stays put while its owner ignores it', async (checked) => {
      const user = userEvent.setup();
      const onCheckedChange = vi.fn();
      render(<Switch aria-label="Use SSL" checked={checked} onCheckedChange={onCheckedChange} />);
      const control = screen.getByRole('switch');
      await press(user, control);
      expect(onCheckedChange.mock.calls).toEqual([[!checked]]);
      expect(control.getAttribute('aria-checked')).toBe(String(checked));
    });
  });

  it('moves when its owner takes the new state, and Enter does not submit its form', async () => {
    const user = userEvent.setup();
    const onSubmit = vi.fn((event: { preventDefault(): void }) => event.preventDefault());
    function Owner() {
      const [on, setOn] = useState(false);
      return (
        <form onSubmit={onSubmit}>
          <Switch aria-label="Use SSL" checked={on} onCheckedChange={setOn} />
          <button type="submit">Save</button>
        </form>
      );
    }
    render(<Owner />);
    const control = screen.getByRole('switch');
    control.focus();
    await user.keyboard('{Enter}');
    expect(control.getAttribute('aria-checked')).toBe('true');
    await user.click(control);
    expect(control.getAttribute('aria-checked')).toBe('false');
    expect(onSubmit).not.toHaveBeenCalled();
  });
});
