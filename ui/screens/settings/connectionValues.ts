// The connection editor's values and rules, apart from any view: reading a
// connection URL, the form's schema, and the list that a save writes back.
import { z } from 'zod';

import type { DatabaseConnection, SslMode } from '../../core/settings/document';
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
  allowChanges: boolean;
  // With allowChanges: Execute asks before a change.
  confirmChanges: boolean;
};

// What the form holds: the port stays the text typed into its box.
export type ConnectionFormValues = Omit<ConnectionValues, 'port'> & { port: string | number };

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
    allowChanges: false,
    confirmChanges: true,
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
    allowChanges: connection.allowChanges ?? false,
    confirmChanges: connection.confirmChanges ?? true,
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

// The strongest check any of the URL's parameters asks for: sslmode, the
// ssl=true and requiressl=1 of other clients (libpq reads both as require),
// and sslrootcert, a CA file, which only means something when verifying.
function sslAskedBy(params: URLSearchParams): SslAsked {
  const asked: SslAsked[] = ['off'];
  const mode = params.get('sslmode');
  if (mode !== null) asked.push(SSL_MODES[mode.toLowerCase()] ?? 'encrypted');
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
    allowChanges: false,
    confirmChanges: true,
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
  allowChanges: z.boolean(),
  confirmChanges: z.boolean(),
});

function connectionRecord(id: string, values: ConnectionValues): DatabaseConnection {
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
    allowChanges: values.allowChanges,
    confirmChanges: values.confirmChanges,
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
