// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import { MainWorkspace } from './MainWorkspace';
import { SaveFailureNotice } from './SaveFailureNotice';
import { useScreenRouter, useSetupComplete } from './screenRouter';
import { SettingsSheet } from './SettingsSheet';
import { TitleBar } from './TitleBar';
import { WelcomeChecklist } from './WelcomeChecklist';

export function AppRoot() {
  const setupComplete = useSetupComplete();
  // While the sheet is open, the notice shows at its top instead.
  const { screen } = useScreenRouter();
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {screen === null && <SaveFailureNotice />}
      {setupComplete ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
