// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import './AppRoot.css';

import { useSyncExternalStore } from 'react';

import { useConfig } from '../core/hooks';
import { credentialStoreState } from '../core/settings/credentialStore';
import { settingsStorage } from '../core/settings/storage';
import { MainWorkspace } from './workspace/MainWorkspace';
import { SaveFailureNotice } from './SaveFailureNotice';
import { useScreenRouter, useSetupComplete } from './screenRouter';
import { SettingsSheet } from './settings/SettingsSheet';
import { CredentialStoreNotice, UnusableConfigNotice } from './SettingsNotices';
import { TitleBar } from './TitleBar';
import { WelcomeChecklist } from './WelcomeChecklist';

// Why settings are not saved for the whole run: the settings file could not be
// used and is left as it was. What the user changes is lost at quit.
export function SettingsNotice({ reason }: { reason: string }) {
  return (
    <div className="settings-notice selectable" role="status">
      {reason}.
    </div>
  );
}

const secretsUnread = () => credentialStoreState.get().unread;

export function AppRoot() {
  const setupComplete = useSetupComplete();
  // Saved connections whose keys are not read yet are no first start: the
  // workspace shows, and the credential store's notice says what it waits for.
  const unread = useSyncExternalStore(credentialStoreState.subscribe, secretsUnread);
  const hasConnections = useConfig('databases').length > 0;
  // While the sheet is open, the notice of a failed save shows at its top instead.
  const { screen } = useScreenRouter();
  const storage = settingsStorage();
  const unsaved = useSyncExternalStore(storage.notSaved.subscribe, storage.notSaved.get);
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {unsaved !== null && <SettingsNotice reason={unsaved} />}
      <UnusableConfigNotice />
      <CredentialStoreNotice />
      {screen === null && <SaveFailureNotice />}
      {setupComplete || (unread && hasConnections) ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
