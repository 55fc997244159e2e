// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import './AppRoot.css';

import { unsavedSettingsReason } from '../core/settings';
import { MainWorkspace } from './MainWorkspace';
import { useSetupComplete } from './screenRouter';
import { SettingsSheet } from './SettingsSheet';
import { TitleBar } from './TitleBar';
import { WelcomeChecklist } from './WelcomeChecklist';

// Shown for the whole run when the settings file could not be used and is left
// as it was: whatever is changed now is lost at quit.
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
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {unsaved !== null && <SettingsNotice reason={unsaved} />}
      {setupComplete ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
