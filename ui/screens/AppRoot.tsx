// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import './AppRoot.css';

import { useSyncExternalStore } from 'react';

import { saveFailure, unsavedSettingsReason } from '../core/settings';
import { MainWorkspace } from './MainWorkspace';
import { useSetupComplete } from './screenRouter';
import { SettingsSheet } from './SettingsSheet';
import { TitleBar } from './TitleBar';
import { WelcomeChecklist } from './WelcomeChecklist';

// Why settings are not saved: for the whole run when the settings file could
// not be used and is left as it was, or after a save that failed, until one
// succeeds. What the user changed then is lost at quit.
export function SettingsNotice({ reason }: { reason: string }) {
  return (
    <div className="settings-notice selectable" role="status">
      {reason}.
    </div>
  );
}

export function AppRoot() {
  const setupComplete = useSetupComplete();
  // Decided while loading, before the first view; it does not change afterwards.
  const unsaved = unsavedSettingsReason();
  const failedSave = useSyncExternalStore(saveFailure.subscribe, saveFailure.get);
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {unsaved !== null ? (
        <SettingsNotice reason={unsaved} />
      ) : (
        failedSave !== null && <SettingsNotice reason={failedSave} />
      )}
      {setupComplete ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
