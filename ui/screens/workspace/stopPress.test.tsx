import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { QueryForm } from './QueryForm';
import { stopsOnPress } from './stopPress';

afterEach(cleanup);

describe('a Stop that appears under the pointer', () => {
  it.each([
    { press: 'a key press', clickCount: 0, stops: true },
    { press: 'a single click', clickCount: 1, stops: true },
    { press: 'the second click of a double click', clickCount: 2, stops: false },
    { press: 'the third click of a triple click', clickCount: 3, stops: false },
  ])('$press stops: $stops', ({ clickCount, stops }) => {
    expect(stopsOnPress(clickCount)).toBe(stops);
  });

  it('ignores the second click of the double click that started the run, and takes a click of its own', async () => {
    const onStop = vi.fn();
    render(
      <QueryForm
        id="sql"
        label="SQL"
        value="select pg_sleep(1)"
        onChange={() => {}}
        buttonText={{ ready: 'Execute', loading: 'Executing...' }}
        onSubmit={() => new Promise(() => {})}
        autoFocus={false}
        stop={{ text: 'Stop', onStop }}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Execute' }), { detail: 1 });
    const stop = await screen.findByRole('button', { name: 'Stop' });

    fireEvent.click(stop, { detail: 2 });
    expect(onStop).not.toHaveBeenCalled();

    fireEvent.click(stop, { detail: 1 });
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});
