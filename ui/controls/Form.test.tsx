import { cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { z } from 'zod';

import { Button } from './Button';
import { Form, FormControl, FormField, FormItem, FormLabel, FormMessage, useZodForm } from './Form';
import { Switch } from './Switch';
import { Input } from './TextBox';

afterEach(cleanup);

// jsdom has no layout; Radix's switch only asks for sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const schema = z.object({
  name: z.string().min(1).max(30),
  port: z.coerce.number().int().min(1).max(65535),
  ssl: z.boolean(),
});

type Values = z.output<typeof schema>;

// A connection form in the shape the settings screens use. `draft` is a
// value the form holds but the schema does not name.
function ConnectionForm({ onSave, name = '' }: { onSave: (values: Values) => void; name?: string }) {
  const form = useZodForm(schema, { name, port: 5432, ssl: false, ...({ draft: 'kept out' } as object) });
  return (
    <Form {...form}>
      <form onSubmit={form.handleSubmit(onSave)}>
        <FormField
          control={form.control}
          name="name"
          render={({ field }) => (
            <FormItem>
              <FormLabel>Name</FormLabel>
              <FormControl>
                <Input {...field} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <FormField
          control={form.control}
          name="port"
          render={({ field }) => (
            <FormItem>
              <FormLabel>Port</FormLabel>
              <FormControl>
                <Input kind="number" {...field} value={String(field.value)} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <FormField
          control={form.control}
          name="ssl"
          render={({ field }) => (
            <FormItem>
              <FormLabel>Use SSL</FormLabel>
              <FormControl>
                <Switch ref={field.ref} checked={field.value} onCheckedChange={field.onChange} />
              </FormControl>
              <FormMessage />
            </FormItem>
          )}
        />
        <Button type="submit">Save</Button>
      </form>
    </Form>
  );
}

function setup(name = '') {
  const onSave = vi.fn<(values: Values) => void>();
  const user = userEvent.setup();
  render(<ConnectionForm onSave={onSave} name={name} />);
  return {
    onSave,
    user,
    name: screen.getByLabelText('Name'),
    port: screen.getByLabelText('Port'),
    save: screen.getByRole('button', { name: 'Save' }),
  };
}

describe('form fields', () => {
  it('show no message and no error state before the first submission', async () => {
    const { user, name } = setup('a');
    await user.clear(name);
    await user.type(name, 'x'.repeat(31));
    expect(screen.queryByText(/String must/)).toBeNull();
    expect(name.getAttribute('aria-invalid')).toBeNull();
    expect(screen.getByText('Name').hasAttribute('data-error')).toBe(false);
  });

  it.each([
    ['an empty', '', 'String must contain at least 1 character(s)'],
    ['a too long', 'x'.repeat(31), 'String must contain at most 30 character(s)'],
  ])('%s name blocks saving and shows zod’s own message at the field', async (_case, value, message) => {
    const { user, name, save, onSave } = setup();
    if (value) await user.type(name, value);
    await user.click(save);

    // The resolver validates after the click's event: wait for its message.
    const shown = await screen.findByText(message);
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByText('Name').hasAttribute('data-error')).toBe(true);
    expect(name.getAttribute('aria-invalid')).toBe('true');
    expect(name.getAttribute('aria-describedby')).toBe(shown.id);
    // The port field passed: it stays plain.
    expect(screen.getByText('Port').hasAttribute('data-error')).toBe(false);
    expect(screen.getByLabelText('Port').getAttribute('aria-invalid')).toBeNull();
  });

  it.each([
    ['both fail: the first in the form', '', '0', 'Name'],
    ['only the second fails', 'local', '0', 'Port'],
  ])('on a failed submission focus goes to the first failing field (%s)', async (_case, nameValue, portValue, focused) => {
    const { user, name, port, save } = setup();
    if (nameValue) await user.type(name, nameValue);
    await user.clear(port);
    await user.type(port, portValue);
    await user.click(save);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText(focused)));
  });

  it('after the first submission check each change at once', async () => {
    const { user, name, save } = setup();
    await user.click(save);
    expect(await screen.findByText('String must contain at least 1 character(s)')).toBeTruthy();

    await user.type(name, 'a');
    // Validation settles after the event: wait for it rather than racing it.
    await waitFor(() => expect(screen.queryByText(/String must/)).toBeNull());
    expect(name.getAttribute('aria-invalid')).toBeNull();

    await user.clear(name);
    expect(await screen.findByText('String must contain at least 1 character(s)')).toBeTruthy();
  });

  it('hand the save action only the schema’s fields, converted', async () => {
    const { user, name, port, onSave } = setup();
    await user.type(name, 'local');
    await user.clear(port);
    // Enter in a single-line box submits like the Save button.
    await user.type(port, '6543{Enter}');
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave.mock.calls[0]?.[0]).toStrictEqual({ name: 'local', port: 6543, ssl: false });
  });

  it('a label press focuses its text box and toggles its switch', async () => {
    const { user, name, onSave } = setup('local');
    await user.click(screen.getByText('Name'));
    expect(document.activeElement).toBe(name);

    const ssl = screen.getByRole('switch');
    await user.click(screen.getByText('Use SSL'));
    expect(ssl.getAttribute('aria-checked')).toBe('true');
    expect(document.activeElement).not.toBe(name);

    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(onSave.mock.calls[0]?.[0]).toMatchObject({ ssl: true });
  });
});
