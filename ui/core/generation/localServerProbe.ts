// Asks each local model server's usual port for its models, all at once and
// in the background, through the worker's model listing. A port where nothing
// listens is refused at once; one that takes the connection and stays silent
// is given up after a second.
import { logLine } from '../common/log';
import { providerById } from '../providers';
import { LOCAL_SERVERS, localServerConnection, type FoundServer } from '../providers/localServers';
import { fetchModels } from './modelDirectory';

const SILENT_SERVER_SECONDS = 1;

export async function probeLocalServers(): Promise<FoundServer[]> {
  const answers = await Promise.all(
    LOCAL_SERVERS.map(async (server): Promise<FoundServer | null> => {
      try {
        const { models } = await fetchModels(providerById(server.provider), localServerConnection(server), SILENT_SERVER_SECONDS);
        return models.length > 0 ? { server, models } : null;
      } catch {
        // Nothing there, or something that is no model server: not offered.
        return null;
      }
    }),
  );
  const found = answers.filter((answer): answer is FoundServer => answer !== null);
  if (found.length > 0) logLine(`Local model servers found: ${found.map(({ server }) => server.name).join(', ')}`);
  return found;
}

// The last probe's answer, shared by the screens that offer the servers; a
// screen that opens asks again, and a probe under way is shared.
type Listener = () => void;

class LocalServerFinder {
  private found: readonly FoundServer[] = [];
  private probing: Promise<void> | null = null;
  private readonly listeners = new Set<Listener>();

  getSnapshot = (): readonly FoundServer[] => this.found;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  probe(): Promise<void> {
    this.probing ??= probeLocalServers()
      .then((found) => {
        this.found = found;
        for (const listener of this.listeners) listener();
      })
      .finally(() => {
        this.probing = null;
      });
    return this.probing;
  }
}

export const localServerFinder = new LocalServerFinder();
