// The model servers found on this machine, each offered as one click that
// makes it the provider and picks its first chat model. Servers already
// configured at that address are not offered again.
import './LocalServerOffers.css';

import { useEffect, useSyncExternalStore } from 'react';

import { localServerFinder } from '../../core/generation/localServerProbe';
import { useConfig } from '../../core/hooks';
import { localServerSetting, offerText, settingsToUse, type FoundServer } from '../../core/providers/localServers';
import { saveSetting } from '../../core/settings/configManager';
import type { SettingsKey } from '../../core/settings/document';
import { Button } from '../../controls/Button';

function use(found: FoundServer) {
  const settings = settingsToUse(found);
  if (settings === null) return;
  // The address before the pick, so the pick names a provider that is there.
  for (const [key, value] of Object.entries(settings)) saveSetting(key as SettingsKey, value as never);
}

export function LocalServerOffers() {
  const found = useSyncExternalStore(localServerFinder.subscribe, localServerFinder.getSnapshot);
  const lmStudioUrl = useConfig('lmStudioUrl');
  const compatibleUrl = useConfig('compatibleUrl');
  useEffect(() => {
    void localServerFinder.probe();
  }, []);
  const configured = (server: FoundServer['server']) =>
    (server.provider === 'lm_studio' ? lmStudioUrl : compatibleUrl) === localServerSetting(server);
  const offered = found.filter((entry) => settingsToUse(entry) !== null && !configured(entry.server));
  if (offered.length === 0) return null;
  return (
    <div className="local-server-offers" role="group" aria-label="Model servers on this machine">
      {offered.map((entry) => (
        <Button key={entry.server.port} onClick={() => use(entry)}>
          {offerText(entry)}
        </Button>
      ))}
    </div>
  );
}
