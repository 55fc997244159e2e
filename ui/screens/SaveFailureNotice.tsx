// A short message about settings that were not saved, at the top of the
// workspace or of the sheet, until the user dismisses it.
import './SaveFailureNotice.css';

import { useSyncExternalStore } from 'react';

import { saveFailure } from '../core/settings/saveFailure';
import { Button } from '../controls/Button';

export function SaveFailureNotice() {
  const message = useSyncExternalStore(saveFailure.subscribe, saveFailure.get);
  if (message === null) return null;
  return (
    <div className="save-failure" role="alert">
      <p className="save-failure__text selectable">{message}</p>
      <Button variant="default" onClick={() => saveFailure.dismiss()}>
        Dismiss
      </Button>
    </div>
  );
}
