import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Button } from './Button';
import { Sheet, SheetContent, SheetHeader, SheetTitle } from './Sheet';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Counter() {
  const [count, setCount] = useState(0);
  return <Button onClick={() => setCount(count + 1)}>Pressed {count}</Button>;
}

function Settings({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <Sheet open={open} onOpenChange={onOpenChange}>
      <SheetContent>
        <SheetHeader>
          <SheetTitle>Settings</SheetTitle>
        </SheetHeader>
        <Counter />
      </SheetContent>
    </Sheet>
  );
}

describe('side sheet', () => {
  it('reports Escape as a wish to close and stays open while its owner ignores it', async () => {
    const user = userEvent.setup();
    const onOpenChange = vi.fn();
    render(<Settings open onOpenChange={onOpenChange} />);
    await user.keyboard('{Escape}');
    expect(onOpenChange.mock.calls).toEqual([[false]]);
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeTruthy();
  });

  it('builds its content on opening and drops it on closing', async () => {
    const user = userEvent.setup();
    const { rerender } = render(<Settings open onOpenChange={() => {}} />);
    await user.click(screen.getByRole('button', { name: 'Pressed 0' }));
    expect(screen.getByRole('button', { name: 'Pressed 1' })).toBeTruthy();

    rerender(<Settings open={false} onOpenChange={() => {}} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<Settings open onOpenChange={() => {}} />);
    expect(screen.getByRole('button', { name: 'Pressed 0' })).toBeTruthy();
  });

  it('opens without console warnings about its title or description', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    render(<Settings open onOpenChange={() => {}} />);
    expect([...error.mock.calls, ...warn.mock.calls]).toEqual([]);
  });
});
