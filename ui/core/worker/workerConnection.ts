// What the worker gets to reach a connection's database: its connection
// string, through the host's SSH tunnel when the connection has a bastion.
// Execute, Stop (the worker's cancel goes to the same address), checks and
// schema reads all take it from here.
import { host } from '../bridge/host';
import { shell } from '../bridge/shell';
import type { DatabaseConnection } from '../settings/document';
import { buildConnectionString } from './activeDatabase';

export interface WorkerConnection {
  readonly dbUrl: string;
  // The run that used it has ended; a tunnel no run uses is closed by the host after a while.
  release(): void;
}

export interface HostKeyQuestion {
  connectionName: string;
  host: string;
  keyType: string;
  fingerprint: string;
}

export function hostKeyQuestionText(question: HostKeyQuestion): string {
  return (
    `The SSH server ${question.host} (for ${question.connectionName}) is not known yet. ` +
    `Its ${question.keyType} key has the fingerprint ${question.fingerprint}. ` +
    'Trust this key only if it is the one of your bastion: it is then remembered, and a different key is refused.'
  );
}

// The user's answer to an unknown bastion's key; the screens may ask in their
// own way, the desktop's yes/no question is the default.
export type AskAboutHostKey = (question: HostKeyQuestion) => Promise<boolean>;

const askWithDialog: AskAboutHostKey = (question) =>
  shell.dialog.ask(hostKeyQuestionText(question), { title: 'Trust this SSH server?', kind: 'warning' });

let askAboutHostKey: AskAboutHostKey = askWithDialog;

export function setHostKeyQuestion(ask: AskAboutHostKey | null): void {
  askAboutHostKey = ask ?? askWithDialog;
}

// One question per key shown, however many runs (a check, a schema read, Execute) wait for it.
const keysBeingAsked = new Map<string, Promise<void>>();

function acceptHostKey(connection: DatabaseConnection, question: HostKeyQuestion, tunnels: NonNullable<ReturnType<typeof host>['tunnel']>): Promise<void> {
  const key = `${connection.id}\n${question.fingerprint}`;
  let asked = keysBeingAsked.get(key);
  if (asked === undefined) {
    asked = (async () => {
      if (!(await askAboutHostKey(question))) {
        throw new Error(`Not connected: the key of the SSH server ${question.host} was not trusted.`);
      }
      await tunnels.trustHost(connection.id, question.fingerprint);
    })().finally(() => keysBeingAsked.delete(key));
    keysBeingAsked.set(key, asked);
  }
  return asked;
}

export async function workerConnection(connection: DatabaseConnection): Promise<WorkerConnection> {
  const ssh = connection.ssh;
  if (ssh === undefined) return { dbUrl: buildConnectionString(connection), release: () => {} };
  const tunnels = host().tunnel;
  if (tunnels === undefined) throw new Error('This connection goes through SSH, which is not available here.');
  let opening = await tunnels.open(connection.id, ssh.secret);
  if ('unknownHost' in opening) {
    const question = { connectionName: connection.label || connection.database, ...opening.unknownHost };
    await acceptHostKey(connection, question, tunnels);
    opening = await tunnels.open(connection.id, ssh.secret);
    if ('unknownHost' in opening) {
      throw new Error(`The SSH server ${opening.unknownHost.host} offered another key than the one just trusted: not connected.`);
    }
  }
  const port = opening.port;
  let released = false;
  return {
    dbUrl: buildConnectionString(connection, { port }),
    release: () => {
      if (released) return;
      released = true;
      tunnels.release(connection.id).catch(() => {});
    },
  };
}

// Where a connection's tunnel goes and through which login, less the secret
// (given with each opening, not read from the file).
function tunnelTarget(connection: DatabaseConnection): string | null {
  const ssh = connection.ssh;
  if (ssh === undefined) return null;
  return JSON.stringify([connection.host, connection.port, ssh.host, ssh.port, ssh.user, ssh.auth, ssh.keyFile ?? '']);
}

// The host reads a tunnel's target from the saved connection of the same id,
// never from the page: a connection through SSH whose bastion or database
// address is not the saved one would be reached at the saved place instead.
// The words to show for such a connection, or null when its tunnel is the
// saved one (or it has none).
export function unsavedTunnelText(connection: DatabaseConnection, saved: readonly DatabaseConnection[]): string | null {
  const target = tunnelTarget(connection);
  if (target === null) return null;
  const kept = saved.find((candidate) => candidate.id === connection.id);
  if (kept !== undefined && tunnelTarget(kept) === target) return null;
  return kept === undefined
    ? 'Save this connection first: a connection through SSH is tested through its saved bastion.'
    : 'Save the changes first: a connection through SSH is tested through its saved bastion and database address.';
}

// What a tunnel depends on: where it goes and how it logs in.
function tunnelShape(connection: DatabaseConnection): string | null {
  return connection.ssh ? JSON.stringify([connection.host, connection.port, connection.ssh]) : null;
}

// The ids of connections whose open tunnel no longer fits them: removed, or
// changed in their database's address, their bastion or their login.
export function tunnelsToClose(before: readonly DatabaseConnection[], after: readonly DatabaseConnection[]): string[] {
  const now = new Map(after.map((connection) => [connection.id, tunnelShape(connection)]));
  return before
    .filter((connection) => connection.ssh !== undefined && now.get(connection.id) !== tunnelShape(connection))
    .map((connection) => connection.id);
}

// Closes a connection's tunnel as soon as the connection changes, rather than
// at its next use or after the host's idle time.
export function closeTunnelsOfChangedConnections(
  read: () => readonly DatabaseConnection[],
  watch: (changed: () => void) => () => void,
): () => void {
  let known = read();
  return watch(() => {
    const current = read();
    const tunnels = host().tunnel;
    for (const id of tunnelsToClose(known, current)) tunnels?.close(id).catch(() => {});
    known = current;
  });
}
