// "Import": the connections the PostgreSQL client already knows on this
// machine, each offered once with a button that saves it (its password goes
// to the credential store like any connection's).
import './ImportConnections.css';

import { useState } from 'react';

import { shell, type FoundConnection } from '../../core/bridge/shell';
import { errorMessage } from '../../core/common/log';
import { useConfig } from '../../core/hooks';
import { configManager, saveSetting } from '../../core/settings/configManager';
import { Button } from '../../controls/Button';
import { savedConnections } from './connectionValues';
import { connectionOffers, type ConnectionOffer } from './foundConnections';

type Discovery =
  | { kind: 'closed' }
  | { kind: 'looking' }
  | { kind: 'found'; connections: FoundConnection[]; notes: string[] }
  | { kind: 'failed'; message: string };

function importOffer(offer: ConnectionOffer): void {
  saveSetting('databases', savedConnections(configManager.get('databases'), null, offer.values, Date.now()));
}

function Offers({ connections, notes }: { connections: FoundConnection[]; notes: string[] }) {
  const databases = useConfig('databases');
  const offers = connectionOffers(connections, databases);
  return (
    <>
      {offers.length === 0 ? (
        <p className="import-connections__empty">
          Nothing new to import: no service file, password file entry or PG* variable names a connection that is not
          saved already.
        </p>
      ) : (
        <ul className="import-connections__offers" aria-label="Connections on this machine">
          {offers.map((offer) => (
            <li key={offer.key} className="import-connections__offer">
              <div className="import-connections__text">
                <div className="import-connections__title">{offer.title}</div>
                <div className="import-connections__subtitle">{offer.subtitle}</div>
              </div>
              <Button aria-label={`Import ${offer.title}`} onClick={() => importOffer(offer)}>
                Import
              </Button>
            </li>
          ))}
        </ul>
      )}
      {notes.map((note) => (
        <p key={note} className="import-connections__note">
          {note}
        </p>
      ))}
    </>
  );
}

export function ImportConnections() {
  const [discovery, setDiscovery] = useState<Discovery>({ kind: 'closed' });
  const look = () => {
    setDiscovery({ kind: 'looking' });
    shell.connections.discover().then(
      ({ connections, notes }) => setDiscovery({ kind: 'found', connections, notes }),
      (error: unknown) => setDiscovery({ kind: 'failed', message: errorMessage(error) }),
    );
  };
  return (
    <>
      <Button onClick={look} disabled={discovery.kind === 'looking'}>
        {discovery.kind === 'looking' ? 'Looking for connections…' : 'Import from this machine'}
      </Button>
      {discovery.kind === 'found' && (
        <div className="import-connections" role="region" aria-label="Import from this machine">
          <Offers connections={discovery.connections} notes={discovery.notes} />
        </div>
      )}
      {discovery.kind === 'failed' && (
        <p className="import-connections__note" role="alert">
          {discovery.message}
        </p>
      )}
    </>
  );
}
