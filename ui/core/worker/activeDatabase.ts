// Which connection the application works on, and its libpq connection string.
import { configManager } from '../settings/configManager';
import type { DatabaseConnection } from '../settings/document';

// --- which connection the application works on ---

export function resolveActiveDatabase(
  activeDatabaseId: string | null,
  databases: readonly DatabaseConnection[],
): DatabaseConnection | null {
  if (databases.length === 0) return null;
  const named = activeDatabaseId ? databases.find((connection) => connection.id === activeDatabaseId) : undefined;
  return named ?? databases[0] ?? null;
}

export function getActiveDatabase(): DatabaseConnection | null {
  return resolveActiveDatabase(configManager.get('activeDatabaseId'), configManager.get('databases'));
}

export function getActiveDatabaseId(): string | null {
  return getActiveDatabase()?.id ?? null;
}

// --- the connection string ---

function quoteConnectionValue(value: string): string {
  return `'${value.replace(/[\\']/g, (character) => `\\${character}`)}'`;
}

// A tunnel's local end, which the worker connects to in place of the database's address.
export interface TunnelEnd {
  port: number;
}

// PostgreSQL's keyword/value form; the password pair only when there is one.
// Through a tunnel, libpq connects to its loopback port (hostaddr) and still
// checks the server's certificate against the saved host's name. Certificates
// go with SSL only: without it libpq would not use them.
export function buildConnectionString(connection: DatabaseConnection, tunnel?: TunnelEnd): string {
  const pairs: [string, string][] = [
    ['user', connection.user],
    ['host', connection.host],
    ...(tunnel ? ([['hostaddr', '127.0.0.1']] as [string, string][]) : []),
    ['port', String(tunnel ? tunnel.port : connection.port)],
    ['dbname', connection.database],
    ['sslmode', connection.ssl === true ? (connection.sslMode ?? 'require') : 'disable'],
  ];
  const rootCert = connection.sslRootCert ?? '';
  if (connection.ssl === true && connection.sslMode === 'verify-full' && rootCert !== '') {
    pairs.push(['sslrootcert', rootCert]);
  }
  if (connection.ssl === true) {
    // A client certificate and its key, for servers that ask for one.
    if ((connection.sslCert ?? '') !== '') pairs.push(['sslcert', connection.sslCert ?? '']);
    if ((connection.sslKey ?? '') !== '') pairs.push(['sslkey', connection.sslKey ?? '']);
    if ((connection.sslKeyPassword ?? '') !== '') pairs.push(['sslpassword', connection.sslKeyPassword ?? '']);
  }
  if (connection.password !== '') pairs.push(['password', connection.password]);
  // Last, so that what the connection sets itself comes first; libpq takes the
  // service file's values only for what the string leaves open.
  if ((connection.service ?? '') !== '') pairs.push(['service', connection.service ?? '']);
  return pairs.map(([keyword, value]) => `${keyword}=${quoteConnectionValue(value)}`).join(' ');
}
