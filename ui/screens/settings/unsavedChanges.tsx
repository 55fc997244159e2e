// Typed changes that a screen of the settings sheet has not saved: the screen
// reports whether it holds any, and the sheet asks before it throws them away.
import { createContext, useContext, useLayoutEffect, useRef, type ReactNode, type RefObject } from 'react';

import { Button } from '../../controls/Button';

// Where the screen shown puts its question "are there unsaved changes?"; null: none to ask.
export type UnsavedChangesSlot = RefObject<(() => boolean) | null>;

const UnsavedChangesContext = createContext<UnsavedChangesSlot | null>(null);

export function UnsavedChangesProvider({ slot, children }: { slot: UnsavedChangesSlot; children: ReactNode }) {
  return <UnsavedChangesContext.Provider value={slot}>{children}</UnsavedChangesContext.Provider>;
}

// Called by a screen on every draw with whether its boxes differ from what it started with.
export function useReportUnsavedChanges(changed: boolean): void {
  const slot = useContext(UnsavedChangesContext);
  const latest = useRef(changed);
  useLayoutEffect(() => {
    latest.current = changed;
  });
  useLayoutEffect(() => {
    if (!slot) return;
    const ask = () => latest.current;
    slot.current = ask;
    return () => {
      if (slot.current === ask) slot.current = null;
    };
  }, [slot]);
}

export interface DiscardQuestionProps {
  onDiscard: () => void;
  onKeep: () => void;
}

export const DISCARD_QUESTION = 'Discard the changes to this connection?';

// Shown at the top of the sheet when the user tried to leave a screen with
// unsaved changes; Escape again discards them as well.
export function DiscardQuestion({ onDiscard, onKeep }: DiscardQuestionProps) {
  return (
    <div className="discard-question" role="alert">
      <p className="discard-question__text">{DISCARD_QUESTION}</p>
      <Button variant="primary" onClick={onDiscard}>
        Discard
      </Button>
      <Button variant="default" onClick={onKeep}>
        Keep editing
      </Button>
    </div>
  );
}
