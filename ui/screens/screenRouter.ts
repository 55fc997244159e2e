// Which settings screen the sheet shows, and the setup rule that decides
// between the welcome checklist and the workspace. Both live for the window's
// life and are never persisted.
import { useEffect, useLayoutEffect, useMemo, useRef, useSyncExternalStore } from 'react';

import { trackOnboarding } from '../core/analytics/analytics';
import { useConfig } from '../core/hooks';
import { errorMessage, logError } from '../core/common/log';
import { isConfigured } from '../core/generation/models';
import type { DatabaseConnection, Settings } from '../core/settings/document';
import { ObservableCell } from '../core/common/observableCell';

export type ScreenId =
  | 'overview'
  | 'manage_db'
  | 'manage_oai'
  | 'manage_lm_studio'
  | 'manage_compatible'
  | 'model_providers';

export interface ScreenProps {
  // Only "manage_db" takes one: the connection to edit, or none for a new one.
  database?: DatabaseConnection | null;
}

export interface Screen {
  id: ScreenId;
  props: ScreenProps;
}

type SetupSettings = Pick<Settings, 'databases' | 'openAiKey' | 'lmStudioUrl'> &
  Partial<Pick<Settings, 'compatibleUrl'>>;

// A saved connection and at least one configured model provider.
export function isSetupComplete({ databases, openAiKey, lmStudioUrl, compatibleUrl = null }: SetupSettings): boolean {
  return (isConfigured(lmStudioUrl) || isConfigured(openAiKey) || isConfigured(compatibleUrl)) && databases.length > 0;
}

// The overview only exists once setup is complete; before that, asking for it
// closes the sheet, so the user lands on the checklist or the workspace.
export function nextScreen(id: ScreenId, props: ScreenProps, setupComplete: boolean): Screen | null {
  if (!setupComplete && id === 'overview') return null;
  return { id, props };
}

const currentScreen = new ObservableCell<Screen | null>(null);

export function goToScreen(id: ScreenId, props: ScreenProps, setupComplete: boolean): void {
  currentScreen.set(nextScreen(id, props, setupComplete));
}

export function closeScreen(): void {
  currentScreen.set(null);
}

export function useSetupComplete(): boolean {
  const setupComplete = isSetupComplete({
    databases: useConfig('databases'),
    openAiKey: useConfig('openAiKey'),
    lmStudioUrl: useConfig('lmStudioUrl'),
    compatibleUrl: useConfig('compatibleUrl'),
  });
  // On first show and on every change; the report itself happens once ever.
  useEffect(() => {
    trackOnboarding(setupComplete).catch((error: unknown) =>
      logError('Onboarding could not be tracked:', errorMessage(error)),
    );
  }, [setupComplete]);
  return setupComplete;
}

export interface ScreenRouter {
  goToScreen: (id: ScreenId, props?: ScreenProps) => void;
  close: () => void;
  screen: Screen | null;
  // The setup rule as this view shows it now.
  setupComplete: boolean;
}

// The router as one view sees it. `goToScreen` applies the setup rule as this
// view last drew it: a save made by the same user action just before the call
// is not seen yet, so the save that completes the setup closes the sheet
// instead of opening the overview.
export function useScreenRouter(): ScreenRouter {
  const setupComplete = useSetupComplete();
  const shownSetup = useRef(setupComplete);
  useLayoutEffect(() => {
    shownSetup.current = setupComplete;
  }, [setupComplete]);
  const screen = useSyncExternalStore(currentScreen.subscribe, currentScreen.get);
  return useMemo(
    () => ({
      goToScreen: (id: ScreenId, props: ScreenProps = {}) => goToScreen(id, props, shownSetup.current),
      close: closeScreen,
      screen,
      setupComplete,
    }),
    [screen, setupComplete],
  );
}
