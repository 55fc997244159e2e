// The settings document: its shape, its defaults, the whole-document
// validation, and config.json's text. Storage is in storage.ts, the document's
// owner for the life of the window in configManager.ts.
import { z } from 'zod';

export interface DatabaseConnection {
  id: string;
  label?: string;
  host: string;
  port: number;
  user: string;
  password: string;
  database: string;
  ssl?: boolean;
  // With ssl: how far the server is checked; absent is "require".
  sslMode?: SslMode;
  // With verify-full: the CA file; absent leaves libpq's default (~/.postgresql/root.crt).
  sslRootCert?: string;
  // A service of the PostgreSQL client's service file: libpq reads what the
  // connection leaves open (options, timeouts, ...) from it.
  service?: string;
  // With ssl: the client certificate and its key (files libpq reads), and the
  // key's passphrase, which lives in the credential store like the password.
  sslCert?: string;
  sslKey?: string;
  sslKeyPassword?: string;
  // Absent (a new connection, or one saved by an earlier version): read-only.
  allowChanges?: boolean;
  // With allowChanges: Execute asks before SQL that changes data or schema.
  // Absent (a new connection, or one saved by an earlier version): it asks.
  confirmChanges?: boolean;
  // Absent: a direct connection. Present: through this bastion, host and port
  // above being the database's as the bastion sees them.
  ssh?: SshTunnel;
}

// How the host reaches the database through a bastion (a tunnel it opens
// with the OpenSSH client on a loopback port).
export interface SshTunnel {
  host: string;
  port: number;
  user: string;
  auth: SshAuth;
  // With auth "key": the private key's file.
  keyFile?: string;
  // The key's passphrase (key) or the login's password (password): in the
  // credential store, empty in config.json.
  secret: string;
}

export type SshAuth = 'key' | 'agent' | 'password';

export type SslMode = 'require' | 'verify-full';

export interface Settings {
  databases: DatabaseConnection[];
  autoFixQueries: boolean;
  lmStudioUrl: string | null;
  openAiKey: string | null;
  selectedModel: string;
  activeDatabaseId: string | null;
  queryInputValue: string;
  questionInputValue: string;
  // Where the worker stops reading a result: rows, and megabytes of values.
  resultRowLimit: number;
  resultSizeLimitMb: number;
  // Which provider `selectedModel` belongs to; null in files of earlier versions,
  // where "lm-studio" meant LM Studio and anything else OpenAI.
  selectedProvider: string | null;
  // An OpenAI-compatible server: its base URL as it documents it, and its key if it wants one.
  compatibleUrl: string | null;
  compatibleKey: string | null;
  // Each provider's context window in tokens, for models whose list entry names none.
  openAiContextTokens: number;
  lmStudioContextTokens: number;
  compatibleContextTokens: number;
  // Per connection id: the tables ("schema.table") always sent to the model.
  pinnedTables: Record<string, string[]>;
  // Seconds a database server may take to answer a connection.
  connectTimeoutSeconds: number;
  // How many times generated SQL the database refuses goes back to the model
  // with the database's words; 0 turns repairs off.
  repairRounds: number;
  // Whether earlier questions of the connection and their SQL, from the
  // history, go to the model as examples.
  examplesFromHistory: boolean;
}

export type SettingsKey = keyof Settings;

// Also the order of the keys in config.json.
export const settingsKeys: readonly SettingsKey[] = [
  'databases',
  'autoFixQueries',
  'lmStudioUrl',
  'openAiKey',
  'selectedModel',
  'activeDatabaseId',
  'queryInputValue',
  'questionInputValue',
  'resultRowLimit',
  'resultSizeLimitMb',
  'selectedProvider',
  'compatibleUrl',
  'compatibleKey',
  'openAiContextTokens',
  'lmStudioContextTokens',
  'compatibleContextTokens',
  'pinnedTables',
  'connectTimeoutSeconds',
  'repairRounds',
  'examplesFromHistory',
];

export const DEFAULT_ROW_LIMIT = 100_000;
// Each round is a model's answer and a check: a few are worth waiting for.
export const DEFAULT_REPAIR_ROUNDS = 2;
export const MAX_REPAIR_ROUNDS = 5;
// What the page holds with room to spare: the page keeps every value (about
// its size again in the engine's heap, more while it arrives), and a copy of
// the whole result goes to the host in one message of at most 64 MiB.
export const DEFAULT_SIZE_LIMIT_MB = 64;
// The largest limits a user may set. The worker takes any whole number of at
// least 1 that fits its size type, written in digits; these keep the page's
// numbers (megabytes times 1,048,576 included) exact and in digits.
export const MAX_ROW_LIMIT = 1_000_000_000;
export const MAX_SIZE_LIMIT_MB = 1_000_000;
// How long a connection may take before a run gives up: libpq waits at least
// 2 s whatever it is told, and an hour is no timeout a person waits out.
export const DEFAULT_CONNECT_TIMEOUT_SECONDS = 10;
export const MIN_CONNECT_TIMEOUT_SECONDS = 2;
export const MAX_CONNECT_TIMEOUT_SECONDS = 3_600;
// OpenAI's chat models take 128,000 tokens and more; local servers load
// models with a few thousand unless told otherwise.
export const DEFAULT_CONTEXT_TOKENS = { openAi: 128_000, lmStudio: 4_096, compatible: 8_192 } as const;
export const MIN_CONTEXT_TOKENS = 1_024;

const connectionFields: readonly (keyof DatabaseConnection)[] = [
  'id',
  'label',
  'host',
  'port',
  'user',
  'password',
  'database',
  'ssl',
  'sslMode',
  'sslRootCert',
  'service',
  'sslCert',
  'sslKey',
  'sslKeyPassword',
  'allowChanges',
  'confirmChanges',
  'ssh',
];

// A number written by hand as a text of digits ("5432") is read as that number;
// any other text stays a text and fails where a number belongs.
const DIGITS = /^\s*-?\d+(\.\d+)?\s*$/;
function numberFromDigits(value: unknown): unknown {
  return typeof value === 'string' && DIGITS.test(value) ? Number(value) : value;
}
const number = () => z.preprocess(numberFromDigits, z.number());

// A result limit. Earlier versions stored any whole number, so a larger one
// (which the worker refused) is read as the largest: it asked for no limit
// in practice, and the rest of the file stays usable.
function limit(max: number) {
  return z.preprocess(
    numberFromDigits,
    z
      .number()
      .int()
      .min(1)
      .transform((value) => Math.min(value, max)),
  );
}

// Optional fields may be absent but never null; unknown keys are dropped.
const connectionSchema = z.object({
  id: z.string(),
  label: z.string().optional(),
  host: z.string(),
  port: number(),
  user: z.string(),
  password: z.string(),
  database: z.string(),
  ssl: z.boolean().optional(),
  sslMode: z.enum(['require', 'verify-full']).optional(),
  sslRootCert: z.string().optional(),
  service: z.string().optional(),
  sslCert: z.string().optional(),
  sslKey: z.string().optional(),
  sslKeyPassword: z.string().optional(),
  allowChanges: z.boolean().optional(),
  confirmChanges: z.boolean().optional(),
  ssh: z
    .object({
      host: z.string(),
      port: number(),
      user: z.string(),
      auth: z.enum(['key', 'agent', 'password']),
      keyFile: z.string().optional(),
      secret: z.string().default(''),
    })
    .optional(),
});

const settingsSchema = z.object({
  databases: z.array(connectionSchema).default([]),
  autoFixQueries: z.boolean().default(true),
  lmStudioUrl: z.string().nullable().default(null),
  openAiKey: z.string().nullable().default(null),
  // Empty with no selectedProvider: nothing picked yet, the first offered model is used.
  selectedModel: z.string().default(''),
  activeDatabaseId: z.string().nullable().default(null),
  queryInputValue: z.string().default(''),
  questionInputValue: z.string().default('Which users signed up most recently?'),
  resultRowLimit: limit(MAX_ROW_LIMIT).default(DEFAULT_ROW_LIMIT),
  resultSizeLimitMb: limit(MAX_SIZE_LIMIT_MB).default(DEFAULT_SIZE_LIMIT_MB),
  selectedProvider: z.string().nullable().default(null),
  compatibleUrl: z.string().nullable().default(null),
  compatibleKey: z.string().nullable().default(null),
  openAiContextTokens: z.preprocess(numberFromDigits, z.number().int().min(MIN_CONTEXT_TOKENS)).default(DEFAULT_CONTEXT_TOKENS.openAi),
  lmStudioContextTokens: z.preprocess(numberFromDigits, z.number().int().min(MIN_CONTEXT_TOKENS)).default(DEFAULT_CONTEXT_TOKENS.lmStudio),
  compatibleContextTokens: z.preprocess(numberFromDigits, z.number().int().min(MIN_CONTEXT_TOKENS)).default(DEFAULT_CONTEXT_TOKENS.compatible),
  pinnedTables: z.record(z.array(z.string())).default({}),
  connectTimeoutSeconds: z
    .preprocess(numberFromDigits, z.number().int().min(MIN_CONNECT_TIMEOUT_SECONDS).max(MAX_CONNECT_TIMEOUT_SECONDS))
    .default(DEFAULT_CONNECT_TIMEOUT_SECONDS),
  repairRounds: z
    .preprocess(numberFromDigits, z.number().int().min(0))
    .transform((value) => Math.min(value, MAX_REPAIR_ROUNDS))
    .default(DEFAULT_REPAIR_ROUNDS),
  examplesFromHistory: z.boolean().default(true),
});

// The whole document or nothing: no field is repaired on its own.
export function validateSettings(input: unknown): Settings {
  const result = settingsSchema.safeParse(input);
  if (!result.success) {
    const issue = result.error.issues[0];
    const where = issue && issue.path.length > 0 ? issue.path.join('.') : 'document';
    // zod's own message may quote the value, which may be a secret.
    const what =
      issue?.code === 'invalid_type'
        ? `expected ${issue.expected}, found ${issue.received}`
        : (issue?.code ?? 'not a settings document');
    throw new Error(`invalid settings at ${where}: ${what}`);
  }
  return orderedSettings(result.data as Settings);
}

export function defaultSettings(): Settings {
  return validateSettings({});
}

function orderedConnection(connection: DatabaseConnection): DatabaseConnection {
  const ordered: Record<string, unknown> = {};
  for (const field of connectionFields) {
    if (connection[field] !== undefined) ordered[field] = connection[field];
  }
  return ordered as unknown as DatabaseConnection;
}

function orderedSettings(settings: Settings): Settings {
  const ordered: Record<string, unknown> = {};
  for (const key of settingsKeys) {
    ordered[key] = key === 'databases' ? settings.databases.map(orderedConnection) : settings[key];
  }
  return ordered as unknown as Settings;
}

// The key after the settings that names the save whose secrets go with the file
// (storage.ts). Versions that do not know it drop it on load, like any unknown key.
export const SECRETS_REVISION_KEY = 'secretsRevision';

function withoutConnectionSecrets({ sslKeyPassword: _secret, ...connection }: DatabaseConnection): DatabaseConnection {
  const ssh = connection.ssh;
  if (ssh === undefined) return { ...connection, password: '' };
  const { host, port, user, auth, keyFile } = ssh;
  return { ...connection, password: '', ssh: { host, port, user, auth, ...(keyFile !== undefined ? { keyFile } : {}), secret: '' } };
}

// config.json's text: keys in table order, two-space indentation, no final line
// break, and no secret: the keys are null, every password empty and no key
// passphrase. The
// revision, when there is one, comes last.
export function serializeSettings(settings: Settings, secretsRevision: string | null = null): string {
  const onDisk: Record<string, unknown> = {
    ...orderedSettings(settings),
    openAiKey: null,
    compatibleKey: null,
    databases: settings.databases.map((connection) => orderedConnection(withoutConnectionSecrets(connection))),
  };
  if (secretsRevision !== null) onDisk[SECRETS_REVISION_KEY] = secretsRevision;
  return JSON.stringify(onDisk, null, 2);
}

// A byte-order mark before config.json's text, which some editors write, is
// not part of the document.
export function withoutByteOrderMark(text: string): string {
  return text.startsWith('\uFEFF') ? text.slice(1) : text;
}

// The revision a parsed config.json names, or null.
export function secretsRevisionOf(parsed: unknown): string | null {
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const revision = (parsed as Record<string, unknown>)[SECRETS_REVISION_KEY];
  return typeof revision === 'string' && revision !== '' ? revision : null;
}
