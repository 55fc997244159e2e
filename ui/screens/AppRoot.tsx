// The whole window: the settings sheet's layer, the title bar, and the
// workspace once setup is complete or the welcome checklist until then.
import { MainWorkspace } from './MainWorkspace';
import { useSetupComplete } from './screenRouter';
import { SettingsSheet } from './SettingsSheet';
import { TitleBar } from './TitleBar';
import { WelcomeChecklist } from './WelcomeChecklist';

export function AppRoot() {
  const setupComplete = useSetupComplete();
  return (
    <>
      <SettingsSheet />
      <TitleBar />
      {setupComplete ? <MainWorkspace /> : <WelcomeChecklist />}
    </>
  );
}
