import { cleanup, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { setHost } from '../../core/bridge/host';
import { configManager, ConfigManager, installConfigManager } from '../../core/settings/configManager';
import { type DatabaseConnection, defaultSettings } from '../../core/settings/document';
import { resetSettingsStorage } from '../../core/settings/storage';
import { shell } from '../../core/bridge/shell';
import { MemoryHost } from '../../core/testing/memoryHost';
import { ConnectionEditor } from './ConnectionEditor';

// jsdom has no layout; Radix's switch only asks for sizes.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const MIN_ONE = 'String must contain at least 1 character(s)';
const SALES_URL = 'postgresql://alice:p%40ss@db.example.com:6543/sales?ssl=true';

let memory: MemoryHost;

beforeEach(() => {
  memory = new MemoryHost();
  setHost(memory);
  resetSettingsStorage();
  installConfigManager(new ConfigManager(defaultSettings()));
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  setHost(shell);
  vi.restoreAllMocks();
});

function clipboardHolds(text: string | null) {
  return vi.spyOn(shell.clipboard, 'readText').mockResolvedValue(text);
}

// What a save stores for a connection without a service or client certificate.
const NO_CLIENT_CERTIFICATE = { service: '', sslCert: '', sslKey: '', sslKeyPassword: '' };
const box = (label: string) => screen.getByLabelText<HTMLInputElement>(label);
const switchState = (label: string) => screen.queryByRole('switch', { name: label })?.getAttribute('aria-checked') ?? null;

function shown() {
  return {
    label: box('Nickname').value,
    host: box('Host').value,
    port: box('Port').value,
    user: box('User').value,
    password: box('Password').value,
    database: box('Database').value,
    ssl: switchState('Use SSL?'),
    allowChanges: switchState('Allow changes to data'),
    // Only there while changes are allowed.
    confirmChanges: switchState('Ask before running changes'),
  };
}

async function openEditor(database: DatabaseConnection | null = null) {
  const onComplete = vi.fn();
  const user = userEvent.setup();
  render(<ConnectionEditor database={database} onComplete={onComplete} />);
  await screen.findByLabelText('Host');
  return { user, onComplete, save: screen.getByRole('button', { name: 'Save' }) };
}

const defaults = {
  label: '',
  host: 'localhost',
  port: '5432',
  user: 'root',
  password: '',
  database: '',
  ssl: 'false',
  allowChanges: 'false',
  confirmChanges: null,
};

describe('a new connection', () => {
  it.each<[string, () => void]>([
    ['an empty clipboard', () => clipboardHolds('')],
    ['no text on the clipboard', () => clipboardHolds(null)],
    ['a clipboard that cannot be read', () => vi.spyOn(shell.clipboard, 'readText').mockRejectedValue(new Error('denied'))],
    ['an http URL on the clipboard', () => clipboardHolds(SALES_URL.replace('postgresql', 'http'))],
    ['a URL of more than 1000 characters', () => clipboardHolds(`${SALES_URL}&x=${'x'.repeat(1000)}`)],
  ])('starts from the defaults with %s, and no box takes the focus', async (_case, arrange) => {
    arrange();
    await openEditor();
    expect(shown()).toStrictEqual(defaults);
    expect(box('Nickname').placeholder).toBe('Production');
    expect(box('Password').placeholder).toBe('password');
    expect(box('Database').placeholder).toBe('postgres');
    expect(document.activeElement).toBe(document.body);
  });

  it('draws nothing until the clipboard is read, then starts from its URL', async () => {
    let answer: (text: string) => void = () => {};
    vi.spyOn(shell.clipboard, 'readText').mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const { container } = render(<ConnectionEditor database={null} onComplete={() => {}} />);
    expect(container.innerHTML).toBe('');

    answer(SALES_URL);
    await screen.findByLabelText('Host');
    expect(shown()).toStrictEqual({
      label: '',
      host: 'db.example.com',
      port: '6543',
      user: 'alice',
      password: 'p@ss',
      database: 'sales',
      ssl: 'true',
      allowChanges: 'false',
      confirmChanges: null,
    });
  });

  it.each([
    ['Database', async () => {}, MIN_ONE],
    ['Port', async (user: ReturnType<typeof userEvent.setup>) => {
      await user.type(box('Database'), 'orders');
      await user.clear(box('Port'));
    }, 'Enter a port number'],
  ])('is not saved with an empty %s: its message shows and the focus moves there', async (label, arrange, message) => {
    clipboardHolds(null);
    const { user, onComplete, save } = await openEditor();
    await arrange(user);
    await user.click(save);

    expect(box(label).getAttribute('aria-describedby')).toBe(screen.getByText(message).id);
    expect(document.activeElement).toBe(box(label));
    expect(onComplete).not.toHaveBeenCalled();
    expect(configManager.get('databases')).toStrictEqual([]);
    expect(memory.configFile()).toBeUndefined();
  });

  it('is saved last with an id from the database and the time, the port as a number', async () => {
    clipboardHolds(null);
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    configManager.config.databases = [{ id: 'old', host: 'h', port: 1, user: 'u', password: '', database: 'd' }];
    const { user, onComplete, save } = await openEditor();
    await user.type(box('Database'), 'orders');
    await user.clear(box('Port'));
    await user.type(box('Port'), '6543');
    await user.click(screen.getByText('Use SSL?'));
    await user.click(save);

    expect(onComplete).toHaveBeenCalledTimes(1);
    const created = {
      id: 'orders1700000000000',
      label: '',
      host: 'localhost',
      port: 6543,
      user: 'root',
      password: '',
      database: 'orders',
      ssl: true,
      sslMode: 'require',
      sslRootCert: '',
      ...NO_CLIENT_CERTIFICATE,
      allowChanges: false,
      confirmChanges: true,
    };
    expect(configManager.get('databases').slice(1)).toStrictEqual([created]);
    // The key's passphrase, a secret, never goes to the file.
    const { sslKeyPassword: _secret, ...onDisk } = created;
    await waitFor(() => expect(JSON.parse(memory.configFile() ?? '{}')).toMatchObject({ databases: [{ id: 'old' }, onDisk] }));
  });

  it('moves on even when the settings cannot be written, and logs the failure', async () => {
    clipboardHolds(null);
    memory.failWrites = true;
    const { user, onComplete, save } = await openEditor();
    await user.type(box('Database'), 'orders');
    await user.click(save);

    expect(onComplete).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(console.error).toHaveBeenCalledWith(expect.stringContaining('disk full')));
  });
});

describe('editing a connection', () => {
  const connection = (id: string): DatabaseConnection => ({
    id,
    label: `Label ${id}`,
    host: `${id}.example.com`,
    port: 5432,
    user: 'root',
    password: 'pw',
    database: id,
    ssl: true,
  });

  it('starts from its values, not the clipboard, and saves it in its place under its id', async () => {
    const readClipboard = clipboardHolds(SALES_URL);
    const [first, second, third] = [connection('a'), connection('b'), connection('c')];
    configManager.config.databases = [first, second, third];
    const { user, onComplete } = await openEditor(second);
    expect(shown()).toStrictEqual({
      label: 'Label b',
      host: 'b.example.com',
      port: '5432',
      user: 'root',
      password: 'pw',
      database: 'b',
      ssl: 'true',
      allowChanges: 'false',
      confirmChanges: null,
    });

    await user.clear(box('Nickname'));
    // Return in a text box saves like the Save button.
    await user.type(box('Nickname'), 'Renamed{Enter}');

    expect(readClipboard).not.toHaveBeenCalled();
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(configManager.get('databases')).toStrictEqual([
      first,
      { ...second, label: 'Renamed', sslMode: 'require', sslRootCert: '', ...NO_CLIENT_CERTIFICATE, allowChanges: false, confirmChanges: true },
      third,
    ]);
  });

  it('stores an absent label and SSL as the empty text and off', async () => {
    const bare: DatabaseConnection = { id: 'bare', host: 'h', port: 5432, user: 'u', password: '', database: 'd' };
    configManager.config.databases = [bare];
    const { user, save } = await openEditor(bare);
    await user.click(save);
    expect(configManager.get('databases')).toStrictEqual([
      { ...bare, label: '', ssl: false, sslMode: 'require', sslRootCert: '', ...NO_CLIENT_CERTIFICATE, allowChanges: false, confirmChanges: true },
    ]);
  });

  it('allows changes, and verifies the server with a CA file and logs in with a client certificate from the file dialog', async () => {
    const chooser = vi
      .spyOn(shell.dialog, 'open')
      .mockResolvedValueOnce('/home/u/ca.crt')
      .mockResolvedValueOnce('/home/u/me.crt')
      .mockResolvedValueOnce('/home/u/me.key');
    const bare: DatabaseConnection = { id: 'bare', host: 'h', port: 5432, user: 'u', password: '', database: 'd' };
    configManager.config.databases = [bare];
    const { user, save } = await openEditor(bare);
    expect(switchState("Verify the server's certificate and name (verify-full)")).toBeNull();
    await user.click(screen.getByText('Allow changes to data'));
    expect(switchState('Ask before running changes')).toBe('true');
    await user.click(screen.getByText('Ask before running changes'));
    await user.click(screen.getByText('Use SSL?'));
    await user.click(screen.getByText("Verify the server's certificate and name (verify-full)"));
    for (const [button, label, path] of [
      ['Choose the CA file', 'CA file (optional)', '/home/u/ca.crt'],
      ['Choose the client certificate', 'Client certificate (optional)', '/home/u/me.crt'],
      ["Choose the client certificate's key", 'Client key (optional)', '/home/u/me.key'],
    ] as const) {
      await user.click(screen.getByRole('button', { name: button }));
      await waitFor(() => expect(box(label).value).toBe(path));
    }
    expect(chooser).toHaveBeenCalledTimes(3);
    await user.type(box('Key passphrase (optional)'), 'k3y');
    await user.click(save);
    expect(configManager.get('databases')).toStrictEqual([
      {
        ...bare,
        label: '',
        ssl: true,
        sslMode: 'verify-full',
        sslRootCert: '/home/u/ca.crt',
        ...NO_CLIENT_CERTIFICATE,
        sslCert: '/home/u/me.crt',
        sslKey: '/home/u/me.key',
        sslKeyPassword: 'k3y',
        allowChanges: true,
        confirmChanges: false,
      },
    ]);
  });

  it('connects through SSH with a key file from the file dialog and its passphrase', { timeout: 20_000 }, async () => {
    vi.spyOn(shell.dialog, 'open').mockResolvedValue('/home/u/.ssh/id_ed25519');
    const bare: DatabaseConnection = { id: 'bare', host: 'localhost', port: 5432, user: 'u', password: '', database: 'd' };
    configManager.config.databases = [bare];
    const { user, save } = await openEditor(bare);
    expect(screen.queryByLabelText('SSH server')).toBeNull();
    await user.click(screen.getByText('Connect through SSH'));
    await user.click(save);
    expect(await screen.findByText('Enter the SSH server')).toBeTruthy();
    await user.click(box('SSH server'));
    await user.paste('bastion.example');
    await user.click(box('SSH user'));
    await user.paste('ops');
    await user.click(screen.getByRole('button', { name: 'Choose…' }));
    await waitFor(() => expect(box('Key file').value).toBe('/home/u/.ssh/id_ed25519'));
    await user.click(box('Key passphrase (if it has one)'));
    await user.paste('phrase');
    await user.click(save);
    expect(configManager.get('databases')[0]?.ssh).toStrictEqual({
      host: 'bastion.example',
      port: 22,
      user: 'ops',
      auth: 'key',
      keyFile: '/home/u/.ssh/id_ed25519',
      secret: 'phrase',
    });
  });
});
