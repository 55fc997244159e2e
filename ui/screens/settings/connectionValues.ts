// The connection editor's values and rules, apart from any view: reading a
// connection URL, the form's schema, and the list that a save writes back.
import { z } from 'zod';

import type { DatabaseConnection, SshAuth, SshTunnel, SslMode } from '../../core/settings/document';
import { wholeNumberIn } from './wholeNumber';

export type ConnectionValues = {
  label: string;
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  ssl: boolean;
  sslMode: SslMode;
  // Empty: libpq's default CA file.
  sslRootCert: string;
  // With SSL, a client certificate: its file, its key's file and the key's
  // passphrase; empty when the server asks for none.
  sslCert: string;
  sslKey: string;
  sslKeyPassword: string;
  // A service of the PostgreSQL client's service file; empty for none.
  service: string;
  allowChanges: boolean;
  // With allowChanges: Execute asks before a change.
  confirmChanges: boolean;
  ssh: SshValues;
};

// "Connect through SSH": kept whole while switched off, so that switching it
// back on finds what was typed; saved only when on.
export type SshValues = {
  enabled: boolean;
  host: string;
  port: number;
  user: string;
  auth: SshAuth;
  keyFile: string;
  // The key's passphrase or the bastion login's password.
  secret: string;
};

// What the form holds: the ports stay the text typed into their boxes.
export type ConnectionFormValues = Omit<ConnectionValues, 'port' | 'ssh'> & {
  port: string | number;
  ssh: Omit<SshValues, 'port'> & { port: string | number };
};

const DEFAULT_SSH_PORT = 22;

export function defaultSshValues(): SshValues {
  return { enabled: false, host: '', port: DEFAULT_SSH_PORT, user: '', auth: 'key', keyFile: '', secret: '' };
}

function sshValuesOf(ssh: SshTunnel | undefined): SshValues {
  if (ssh === undefined) return defaultSshValues();
  return { enabled: true, ...ssh, keyFile: ssh.keyFile ?? '' };
}

function sshRecord(values: SshValues): SshTunnel {
  const { host, port, user, auth, keyFile, secret } = values;
  return {
    host,
    port,
    user,
    auth,
    ...(auth === 'key' ? { keyFile } : {}),
    secret: auth === 'agent' ? '' : secret,
  };
}

const CLIPBOARD_LIMIT = 1000;
const ACCEPTED_SCHEMES = new Set(['postgres:', 'postgresql:']);
// A connection URL without a port means the server's default port, not none.
const DEFAULT_POSTGRES_PORT = 5432;

export function defaultConnectionValues(): ConnectionValues {
  return {
    label: '',
    host: 'localhost',
    port: DEFAULT_POSTGRES_PORT,
    user: 'root',
    password: '',
    database: '',
    ssl: false,
    sslMode: 'require',
    sslRootCert: '',
    sslCert: '',
    sslKey: '',
    sslKeyPassword: '',
    service: '',
    allowChanges: false,
    confirmChanges: true,
    ssh: defaultSshValues(),
  };
}

export function valuesOf(connection: DatabaseConnection): ConnectionValues {
  return {
    label: connection.label ?? '',
    host: connection.host,
    port: connection.port,
    user: connection.user,
    password: connection.password,
    database: connection.database,
    ssl: connection.ssl ?? false,
    sslMode: connection.sslMode ?? 'require',
    sslRootCert: connection.sslRootCert ?? '',
    sslCert: connection.sslCert ?? '',
    sslKey: connection.sslKey ?? '',
    sslKeyPassword: connection.sslKeyPassword ?? '',
    service: connection.service ?? '',
    allowChanges: connection.allowChanges ?? false,
    confirmChanges: connection.confirmChanges ?? true,
    ssh: sshValuesOf(connection.ssh),
  };
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// A URL component with its percent escapes decoded; a malformed escape leaves
// the text as written.
function decodeComponent(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// How far a pasted URL asks the server to be checked, weakest first.
type SslAsked = 'off' | 'encrypted' | 'verified';
const SSL_ORDER: readonly SslAsked[] = ['off', 'encrypted', 'verified'];

// libpq's sslmode values on the form's two switches. The form has no state
// that falls back to an unencrypted connection, so allow and prefer take SSL
// on (require): never sending the password in clear is the side to err on.
// The form verifies only with the name (verify-full), so verify-ca is taken
// as verify-full, stricter rather than weaker. A value libpq does not know
// counts as require.
const SSL_MODES: Record<string, SslAsked> = {
  disable: 'off',
  allow: 'encrypted',
  prefer: 'encrypted',
  require: 'encrypted',
  'verify-ca': 'verified',
  'verify-full': 'verified',
};

// The form's two switches for a libpq sslmode (null: none given, so off).
export function sslSwitchesFor(mode: string | null): Pick<ConnectionValues, 'ssl' | 'sslMode'> {
  const asked = mode === null ? 'off' : (SSL_MODES[mode.toLowerCase()] ?? 'encrypted');
  return { ssl: asked !== 'off', sslMode: asked === 'verified' ? 'verify-full' : 'require' };
}

// The strongest check any of the URL's parameters asks for: sslmode, the
// ssl=true and requiressl=1 of other clients (libpq reads both as require),
// sslrootcert, a CA file, which only means something when verifying, and a
// client certificate or key, which only travel over SSL.
function sslAskedBy(params: URLSearchParams): SslAsked {
  const asked: SslAsked[] = ['off'];
  const mode = params.get('sslmode');
  if (mode !== null) asked.push(SSL_MODES[mode.toLowerCase()] ?? 'encrypted');
  if ((params.get('sslcert') ?? '') !== '' || (params.get('sslkey') ?? '') !== '') asked.push('encrypted');
  if (params.get('ssl') === 'true' || params.get('requiressl') === '1') asked.push('encrypted');
  if ((params.get('sslrootcert') ?? '') !== '') asked.push('verified');
  return asked.reduce((strongest, next) => (SSL_ORDER.indexOf(next) > SSL_ORDER.indexOf(strongest) ? next : strongest));
}

// The URL parser keeps user, password and path percent-encoded for these
// schemes; they are decoded as URL components, so "p%40ss" is "p@ss".
export function connectionFromUrl(text: string): ConnectionValues | null {
  if (text === '' || text.length > CLIPBOARD_LIMIT) return null;
  const url = parseUrl(text);
  if (url === null || !ACCEPTED_SCHEMES.has(url.protocol)) return null;
  const ssl = sslAskedBy(url.searchParams);
  return {
    label: '',
    host: url.hostname,
    port: url.port === '' ? DEFAULT_POSTGRES_PORT : Number(url.port),
    user: decodeComponent(url.username),
    password: decodeComponent(url.password),
    database: decodeComponent(url.pathname.slice(1)),
    ssl: ssl !== 'off',
    sslMode: ssl === 'verified' ? 'verify-full' : 'require',
    sslRootCert: url.searchParams.get('sslrootcert') ?? '',
    sslCert: url.searchParams.get('sslcert') ?? '',
    sslKey: url.searchParams.get('sslkey') ?? '',
    // A passphrase in a URL is a secret on the clipboard like the password.
    sslKeyPassword: url.searchParams.get('sslpassword') ?? '',
    service: url.searchParams.get('service') ?? '',
    allowChanges: false,
    confirmChanges: true,
    ssh: defaultSshValues(),
  };
}

export function makeConnectionId(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .trim()
    .replace(/[^a-z0-9 ]/g, '')
    .replace(/ +/g, '-');
}

export const EMPTY_PORT_MESSAGE = 'Enter a port number';
export const PORT_MESSAGE = 'Enter a port number from 1 to 65535';
const MAX_PORT = 65_535;

// The port box holds digits only: "1e3", "-1" or "5432.0" are refused rather
// than read as some number, and so is a port no server can listen on.
const portSchema = z.union([z.number(), z.string()]).transform((value, context) => {
  const text = String(value);
  const port = wholeNumberIn(text, 1, MAX_PORT);
  if (port === null) {
    const message = text.trim() === '' ? EMPTY_PORT_MESSAGE : PORT_MESSAGE;
    context.addIssue({ code: z.ZodIssueCode.custom, message });
    return z.NEVER;
  }
  return port;
});

export const SSH_HOST_MESSAGE = 'Enter the SSH server';
export const SSH_USER_MESSAGE = 'Enter the SSH user';
export const SSH_KEY_FILE_MESSAGE = 'Choose the key file';

// Checked only when the tunnel is on.
const sshSchema = z
  .object({
    enabled: z.boolean(),
    host: z.string(),
    port: z.union([z.number(), z.string()]),
    user: z.string(),
    auth: z.enum(['key', 'agent', 'password']),
    keyFile: z.string(),
    secret: z.string(),
  })
  .transform((values, context): SshValues => {
    if (!values.enabled) return { ...defaultSshValues(), ...values, port: Number(values.port) || DEFAULT_SSH_PORT };
    const port = wholeNumberIn(String(values.port), 1, MAX_PORT);
    const problems: [keyof SshValues, string][] = [];
    if (values.host.trim() === '') problems.push(['host', SSH_HOST_MESSAGE]);
    if (port === null) problems.push(['port', PORT_MESSAGE]);
    if (values.user.trim() === '') problems.push(['user', SSH_USER_MESSAGE]);
    if (values.auth === 'key' && values.keyFile.trim() === '') problems.push(['keyFile', SSH_KEY_FILE_MESSAGE]);
    for (const [path, message] of problems) context.addIssue({ code: z.ZodIssueCode.custom, path: [path], message });
    return problems.length > 0 ? z.NEVER : { ...values, port: port ?? DEFAULT_SSH_PORT };
  });

// Texts are taken as typed: nothing is trimmed, and spaces count as text.
export const connectionSchema: z.ZodType<ConnectionValues, z.ZodTypeDef, ConnectionFormValues> = z.object({
  label: z.string().max(30),
  host: z.string().min(1),
  port: portSchema,
  user: z.string().min(1),
  password: z.string(),
  database: z.string().min(1),
  ssl: z.boolean(),
  sslMode: z.enum(['require', 'verify-full']),
  sslRootCert: z.string(),
  sslCert: z.string(),
  sslKey: z.string(),
  sslKeyPassword: z.string(),
  service: z.string(),
  allowChanges: z.boolean(),
  confirmChanges: z.boolean(),
  ssh: sshSchema,
});

export function connectionRecord(id: string, values: ConnectionValues): DatabaseConnection {
  return {
    id,
    label: values.label,
    host: values.host,
    port: values.port,
    user: values.user,
    password: values.password,
    database: values.database,
    ssl: values.ssl,
    sslMode: values.sslMode,
    sslRootCert: values.sslRootCert,
    service: values.service,
    sslCert: values.sslCert,
    sslKey: values.sslKey,
    sslKeyPassword: values.sslKeyPassword,
    allowChanges: values.allowChanges,
    confirmChanges: values.confirmChanges,
    ...(values.ssh.enabled ? { ssh: sshRecord(values.ssh) } : {}),
  };
}

// The list to store after a save. An edited connection keeps its id and its
// place; a new one goes last, its id unique by the time alone.
export function savedConnections(
  databases: readonly DatabaseConnection[],
  editing: DatabaseConnection | null,
  values: ConnectionValues,
  now: number,
): DatabaseConnection[] {
  if (editing !== null) {
    return databases.map((connection) =>
      connection.id === editing.id ? connectionRecord(editing.id, values) : connection,
    );
  }
  const id = makeConnectionId(values.label || values.database) + String(now);
  return [...databases, connectionRecord(id, values)];
}
