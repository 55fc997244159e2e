// The last failure under the forms, and the way to ask the model to fix a
// query the server refused.
import { failureHeading } from '../../core/common/failures';
import { Button } from '../../controls/Button';
import { type QueryFailure } from './queryError';
import { stopPress } from './stopPress';

export function ErrorPanel({ failure }: { failure: QueryFailure }) {
  if (failure.stopped) {
    return (
      <div className="error-panel error-panel--stopped selectable" role="status">
        <div className="error-panel-message">{failure.message}</div>
      </div>
    );
  }
  return (
    // Focusable, so that a long failure can be scrolled from the keyboard.
    <div className="error-panel selectable" role="alert" tabIndex={0}>
      <div>{failureHeading(failure.formId)}</div>
      <div className="error-panel-message">{failure.message}</div>
    </div>
  );
}

export interface FixOffer {
  // The model's answer is streaming into the SQL box.
  fixing: boolean;
  // The answer is complete and waits in the SQL box.
  fixed: boolean;
  stopText: string;
  onFix: () => void;
  onStop: () => void;
}

// Under the error panel of a query the server refused: the way to ask the
// model for a correction, which lands in the SQL box for the user to execute.
export function FixBar({ offer }: { offer: FixOffer }) {
  return (
    <div className="fix-bar">
      {/* Two elements, never one changing its type, as with the forms' Stop. */}
      {offer.fixing ? (
        <Button key="stop" onClick={stopPress(offer.onStop)}>
          {offer.stopText}
        </Button>
      ) : (
        <Button key="fix" title="Fix with AI (Ctrl+Shift+F)" aria-keyshortcuts="Control+Shift+F" onClick={offer.onFix}>
          Fix with AI
        </Button>
      )}
      <span className="fix-bar-note" role="status">
        {offer.fixing
          ? 'The corrected SQL is being written into the SQL box.'
          : offer.fixed
            ? 'The corrected SQL is in the SQL box: press Execute to run it.'
            : ''}
      </span>
    </div>
  );
}
