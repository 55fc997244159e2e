// The connections the PostgreSQL client already knows on this machine (its
// service files, password file and PG* variables, read by the host) as
// offers to import: each once, and none that is saved already.
import type { FoundConnection } from '../../core/bridge/shell';
import type { DatabaseConnection } from '../../core/settings/document';
import { defaultConnectionValues, sslSwitchesFor, type ConnectionValues } from './connectionValues';
import { wholeNumberIn } from './wholeNumber';

const MAX_PORT = 65_535;

export interface ConnectionOffer {
  // Stable across discoveries, for the list's keys.
  key: string;
  title: string;
  // Where it was found and where it leads, in words.
  subtitle: string;
  values: ConnectionValues;
}

const SOURCE_WORDS: Record<FoundConnection['source'], string> = {
  service: 'service file',
  pgpass: 'password file',
  environment: 'PG* variables',
};

// A saved connection is the found one when it names the same service, or,
// without a service, the same server, database and user.
export function isAlreadySaved(found: FoundConnection, databases: readonly DatabaseConnection[]): boolean {
  return databases.some((saved) =>
    found.service !== null
      ? saved.service === found.service
      : (saved.service ?? '') === '' &&
        saved.host === found.host &&
        String(saved.port) === found.port &&
        saved.database === found.database &&
        saved.user === found.user,
  );
}

// The form's values for a found connection, or null when its port is none
// the form takes (a service may name a list of hosts and ports; libpq reads
// those from the service itself).
export function valuesOfFound(found: FoundConnection): ConnectionValues | null {
  const port = wholeNumberIn(found.port, 1, MAX_PORT);
  if (port === null) return null;
  return {
    ...defaultConnectionValues(),
    label: (found.service ?? `${found.database} on ${found.host}`).slice(0, 30),
    host: found.host,
    port,
    user: found.user,
    password: found.password ?? '',
    database: found.database,
    ...sslSwitchesFor(found.sslMode),
    sslRootCert: found.sslRootCert ?? '',
    sslCert: found.sslCert ?? '',
    sslKey: found.sslKey ?? '',
    service: found.service ?? '',
  };
}

export function connectionOffers(
  found: readonly FoundConnection[],
  databases: readonly DatabaseConnection[],
): ConnectionOffer[] {
  const offers: ConnectionOffer[] = [];
  for (const connection of found) {
    if (isAlreadySaved(connection, databases)) continue;
    const values = valuesOfFound(connection);
    if (values === null) continue;
    const where = `${connection.user}@${connection.host}:${connection.port}/${connection.database}`;
    offers.push({
      key: `${connection.source}:${connection.service ?? where}`,
      title: connection.service ?? `${connection.database} on ${connection.host}`,
      subtitle: `${where} · from the ${SOURCE_WORDS[connection.source]}${connection.password !== null ? ', with its password' : ''}`,
      values,
    });
  }
  return offers;
}
