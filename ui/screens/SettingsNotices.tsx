// Notices about the settings at rest, under the title bar: a credential store
// that does not answer, and a settings file that could not be used, with the
// way back to the settings it held.
import './SettingsNotices.css';

import { useState, useSyncExternalStore } from 'react';

import { Button } from '../controls/Button';
import { errorMessage, logError } from '../core/common/log';
import { credentialStoreNotice, credentialStoreState } from '../core/settings/credentialStore';
import { settingsStorage } from '../core/settings/storage';
import { unusableConfigNotice, unusableConfigText } from '../core/settings/unusableConfig';

export function CredentialStoreNotice() {
  const state = useSyncExternalStore(credentialStoreState.subscribe, credentialStoreState.get);
  const text = credentialStoreNotice(state);
  if (text === null) return null;
  return (
    <div className="credential-store-notice selectable" role="status">
      {text}
    </div>
  );
}

export function UnusableConfigNotice() {
  const notice = useSyncExternalStore(unusableConfigNotice.subscribe, unusableConfigNotice.get);
  const [busy, setBusy] = useState(false);
  if (notice === null) return null;
  const restore = async () => {
    setBusy(true);
    try {
      await settingsStorage().restoreFromCopy();
    } catch (error) {
      // The notice says why; the log keeps it too.
      logError(`The settings could not be restored from ${notice.unusable.copy}: ${errorMessage(error)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="unusable-config-notice" role="alert">
      <p className="unusable-config-notice__text selectable">{unusableConfigText(notice.unusable, notice.failure)}</p>
      <Button variant="default" disabled={busy} onClick={() => void restore()}>
        Restore from the copy
      </Button>
      <Button variant="default" onClick={() => void settingsStorage().dismissKeptCopy()}>
        Dismiss
      </Button>
    </div>
  );
}
