// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import './AppRoot.css';

import { unsavedSettingsReason } from '../core/settings/storage';
import { MainWorkspace } from './workspace/MainWorkspace';
import { SaveFailureNotice } from './SaveFailureNotice';
import { useScreenRouter, useSetupComplete } from './screenRouter';
import { SettingsSheet } from './settings/SettingsSheet';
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

export function AppRoot() {
  const setupComplete = useSetupComplete();
  // While the sheet is open, the notice of a failed save shows at its top instead.
  const { screen } = useScreenRouter();
  // Decided while loading, before the first view; it does not change afterwards.
  const unsaved = unsavedSettingsReason();
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {unsaved !== null && <SettingsNotice reason={unsaved} />}
      {screen === null && <SaveFailureNotice />}
      {setupComplete ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
