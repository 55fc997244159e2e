// The sample database as a connection: "Try a sample database" has the host
// make and start its cluster, then adds a read-only connection named "Sample"
// over the cluster's Unix socket, its password kept in the credential store
// like any other; removing deletes both.
import { shell, type SampleDatabaseStart } from '../bridge/shell';
import { configManager } from './configManager';
import type { DatabaseConnection } from './document';

export const SAMPLE_CONNECTION_ID = 'sample';
export const SAMPLE_CONNECTION_LABEL = 'Sample';

export function isSampleConnection(connection: DatabaseConnection | null | undefined): boolean {
  return connection?.id === SAMPLE_CONNECTION_ID;
}

export const MISSING_SAMPLE_PASSWORD =
  'The sample database’s password is missing from the credential store: remove the sample database and try it again.';

// libpq takes a host that is a folder as the folder of a Unix socket.
export function sampleConnectionRecord(started: SampleDatabaseStart, password: string): DatabaseConnection {
  return {
    id: SAMPLE_CONNECTION_ID,
    label: SAMPLE_CONNECTION_LABEL,
    host: started.socketFolder,
    port: started.port,
    user: started.user,
    password,
    database: started.database,
    ssl: false,
    allowChanges: false,
  };
}

// The list with the sample's connection in place of any earlier one, kept at
// its place, or last when it is new.
export function withSampleConnection(
  databases: readonly DatabaseConnection[],
  sample: DatabaseConnection,
): DatabaseConnection[] {
  const at = databases.findIndex(isSampleConnection);
  if (at < 0) return [...databases, sample];
  return databases.map((connection, index) => (index === at ? sample : connection));
}

// The server runs once per session; later asks share the first.
let serverStarted: Promise<SampleDatabaseStart> | null = null;

function startServer(): Promise<SampleDatabaseStart> {
  if (serverStarted === null) {
    serverStarted = shell.sampleDatabase.start();
    // A failure is told once; the next ask tries again.
    serverStarted.catch(() => (serverStarted = null));
  }
  return serverStarted;
}

// Before a query on the sample's connection: its server may not run yet this session.
export async function whenSampleServerRuns(connection: DatabaseConnection | null): Promise<void> {
  if (isSampleConnection(connection)) await startServer();
}

// Makes (on first use) and starts the sample's server, adds its connection
// and makes it the active one.
export async function trySampleDatabase(): Promise<DatabaseConnection> {
  const started = await startServer();
  const known = configManager.get('databases').find(isSampleConnection);
  const password = started.password ?? known?.password ?? '';
  if (password === '') throw new Error(MISSING_SAMPLE_PASSWORD);
  const sample = sampleConnectionRecord(started, password);
  await configManager.set('databases', withSampleConnection(configManager.get('databases'), sample));
  await configManager.set('activeDatabaseId', SAMPLE_CONNECTION_ID);
  return sample;
}

// Stops the server, deletes its cluster and forgets its connection (and so its password).
export async function removeSampleDatabase(): Promise<void> {
  await shell.sampleDatabase.remove();
  serverStarted = null;
  const databases = configManager.get('databases');
  await configManager.set(
    'databases',
    databases.filter((connection) => !isSampleConnection(connection)),
  );
  if (configManager.get('activeDatabaseId') === SAMPLE_CONNECTION_ID) {
    await configManager.set('activeDatabaseId', null);
  }
}
