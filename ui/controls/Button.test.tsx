import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { Button } from './Button';

afterEach(cleanup);

describe('button', () => {
  it.each([
    ['without a type only acts', undefined, 0],
    ['with type="submit" submits its form', 'submit' as const, 1],
  ])('%s', async (_case, type, submits) => {
    const user = userEvent.setup();
    const onClick = vi.fn();
    const onSubmit = vi.fn((event: { preventDefault(): void }) => event.preventDefault());
    render(
      <form onSubmit={onSubmit}>
        <Button {...(type ? { type } : {})} onClick={onClick}>
          Save
        </Button>
      </form>,
    );
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(onSubmit).toHaveBeenCalledTimes(submits);
  });

  it('taken out of the focus order is skipped by Tab', async () => {
    const user = userEvent.setup();
    render(
      <>
        <Button tabIndex={-1}>Skipped</Button>
        <Button>Reached</Button>
      </>,
    );
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Reached' }));
  });

  it('keeps the caller’s class beside its own, and a link carries the external-link icon', () => {
    render(
      <>
        <Button className="toolbar-run">Run</Button>
        <Button variant="link">Get a key</Button>
      </>,
    );
    expect(screen.getByRole('button', { name: 'Run' }).className).toBe('button button--default toolbar-run');
    expect(screen.getByRole('button', { name: 'Get a key' }).querySelector('svg')).not.toBeNull();
  });
});
