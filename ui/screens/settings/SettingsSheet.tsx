// The side sheet that hosts every settings screen. The router says which one
// is open; the sheet shows its title, the Back button where one leads
// somewhere, and the screen itself.
import './SettingsSheet.css';

import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';

import { Button } from '../../controls/Button';
import { ConnectionEditor } from './ConnectionEditor';
import { CompatibleServerForm, LmStudioUrlForm, OpenAiKeyForm } from './ProviderForms';
import { SaveFailureNotice } from '../SaveFailureNotice';
import { useScreenRouter, type Screen, type ScreenId } from '../screenRouter';
import { ProviderList, SettingsOverview } from './SettingsOverview';
import { LocalServerOffers } from './LocalServerOffers';
import { Sheet, SheetContent, SheetHeader, SheetTitle } from '../../controls/Sheet';
import { DiscardQuestion, UnsavedChangesProvider, type UnsavedChangesSlot } from './unsavedChanges';

const DRAG_REGION = { 'data-corvane-drag-region': '' };

export const screenTitles: Record<ScreenId, string> = {
  overview: 'Settings',
  manage_db: 'Connection details',
  manage_oai: 'OpenAI settings',
  manage_lm_studio: 'LM Studio settings',
  manage_compatible: 'OpenAI-compatible server settings',
  model_providers: 'Model providers',
};

// Where "← Back" leads from a screen, or null where it is not shown. Before
// setup is complete there is no overview to go back to; the provider forms
// then lead back to the provider list they were opened from.
export function backTarget(screen: ScreenId, setupComplete: boolean): ScreenId | null {
  if (screen === 'overview') return null;
  if (setupComplete) return 'overview';
  return screen === 'manage_oai' || screen === 'manage_lm_studio' || screen === 'manage_compatible'
    ? 'model_providers'
    : null;
}

// Each screen shown gets a fresh content: input that was not saved goes with it.
const screenKeys = new WeakMap<Screen, number>();
let nextScreenKey = 0;
function keyOf(screen: Screen): number {
  let key = screenKeys.get(screen);
  if (key === undefined) {
    key = nextScreenKey++;
    screenKeys.set(screen, key);
  }
  return key;
}

// The control the user last pressed with the pointer. WebKit does not focus
// buttons on a click, so the focus alone cannot say what opened the sheet.
let lastPressed: HTMLElement | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener(
    'pointerdown',
    (event) => {
      const target = event.target instanceof Element ? event.target : null;
      lastPressed = target?.closest<HTMLElement>('button, a[href], input, textarea, select, [tabindex]') ?? null;
    },
    true,
  );
}

function openingControl(): HTMLElement | null {
  const focused = document.activeElement;
  if (focused instanceof HTMLElement && focused !== document.body) return focused;
  return lastPressed;
}

// Where the focus goes once the sheet has closed: back to what opened it, or,
// where that is gone (setup completed and the checklist went with it), to the
// box the workspace focuses on its first show.
function focusAfterClose(opener: HTMLElement | null): void {
  const target = opener?.isConnected ? opener : document.querySelector<HTMLElement>('[data-initial-focus]');
  target?.focus();
}

// Leaving a screen that holds unsaved changes (Escape, a press outside the
// sheet, Back) first asks; while the question shows, Escape again or Discard
// leaves, and a press outside does nothing. A screen without changes is left at once.
function useLeaveGuard(screen: Screen | null) {
  const unsaved: UnsavedChangesSlot = useRef(null);
  const [pending, setPending] = useState<{ screen: Screen; leave: () => void } | null>(null);
  // A question belongs to the screen it was asked on: a save that moved on ends it.
  const asking = pending !== null && pending.screen === screen ? pending : null;
  const leave = (action: () => void): void => {
    if (asking) return;
    if (screen !== null && unsaved.current?.()) setPending({ screen, leave: action });
    else action();
  };
  const discard = () => {
    setPending(null);
    asking?.leave();
  };
  return { unsaved, asking: asking !== null, leave, discard, keep: () => setPending(null) };
}

export function SettingsSheet() {
  const { screen, goToScreen, close, setupComplete } = useScreenRouter();
  // While the sheet slides out, it keeps showing the screen it closed on, as it
  // was shown: the save that completes setup brings no Back button with it.
  const lastScreen = useRef<Screen | null>(null);
  const lastBack = useRef<ScreenId | null>(null);
  // The Back button is decided when a screen is shown, not again when a save
  // on it completes the setup just before the sheet closes.
  if (screen && screen !== lastScreen.current) lastBack.current = backTarget(screen.id, setupComplete);
  if (screen) lastScreen.current = screen;
  const shown = screen ?? lastScreen.current;
  const opener = useRef<HTMLElement | null>(null);
  const isOpen = screen !== null;
  useLayoutEffect(() => {
    // Before the sheet takes the focus.
    if (isOpen) opener.current = openingControl();
  }, [isOpen]);

  const guard = useLeaveGuard(screen);
  const toOverview = () => goToScreen('overview');
  const content = (current: Screen): ReactNode => {
    switch (current.id) {
      case 'overview':
        return <SettingsOverview />;
      case 'manage_db':
        return <ConnectionEditor database={current.props.database ?? null} onComplete={toOverview} />;
      case 'manage_oai':
        return <OpenAiKeyForm onSubmit={toOverview} />;
      case 'manage_lm_studio':
        return <LmStudioUrlForm onSubmit={toOverview} />;
      case 'manage_compatible':
        return <CompatibleServerForm onSubmit={toOverview} />;
      case 'model_providers':
        return (
          <>
            <ProviderList showTitle={false} />
            <LocalServerOffers />
          </>
        );
    }
  };
  const back = shown ? lastBack.current : null;

  return (
    <Sheet open={screen !== null} onOpenChange={(open) => !open && close()}>
      {shown && (
        <SheetContent
          className="sheet-panel settings-sheet"
          onOpenAutoFocus={(event) => {
            // Only a screen that asks for the focus (a provider form) takes it;
            // otherwise the panel itself holds it, so no box is picked for the user.
            event.preventDefault();
            const panel = event.currentTarget as HTMLElement | null;
            if (panel && !panel.contains(document.activeElement)) panel.focus();
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            focusAfterClose(opener.current);
            opener.current = null;
          }}
          onEscapeKeyDown={(event) => {
            event.preventDefault();
            if (guard.asking) guard.discard();
            else guard.leave(close);
          }}
          onPointerDownOutside={(event) => {
            // Only a primary press outside the sheet may close it.
            event.preventDefault();
            if (event.detail.originalEvent.button === 0) guard.leave(close);
          }}
        >
          <SheetHeader className="sheet-panel__header settings-sheet__header" {...DRAG_REGION}>
            <div className="settings-sheet__title-row" {...DRAG_REGION}>
              {back && (
                <Button variant="default" onClick={() => guard.leave(() => goToScreen(back))}>
                  ← Back
                </Button>
              )}
              <SheetTitle {...DRAG_REGION}>{screenTitles[shown.id]}</SheetTitle>
            </div>
          </SheetHeader>
          {screen !== null && <SaveFailureNotice />}
          {guard.asking && <DiscardQuestion onDiscard={guard.discard} onKeep={guard.keep} />}
          <div className="sheet-panel__body settings-sheet__body" key={keyOf(shown)}>
            <UnsavedChangesProvider slot={guard.unsaved}>{content(shown)}</UnsavedChangesProvider>
          </div>
        </SheetContent>
      )}
    </Sheet>
  );
}
