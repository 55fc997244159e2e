// One of the workspace's two forms (the English question or the SQL): a
// labelled box with its action button, and how its action's failure is shown.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { errorMessage, logError } from '../../core/common/log';
import { isRunAbandoned, QueryStoppedError } from '../../core/worker/workerRuns';
import { failureHeading } from '../../core/common/failures';
import { Button } from '../../controls/Button';
import { failureMessage, fixOf, queryError, STOPPED_MESSAGE } from './queryError';
import { isCheckChord, isSubmitChord } from './shortcuts';
import { stopPress } from './stopPress';
import { Textarea } from '../../controls/TextBox';

export interface QueryFormProps {
  id: string;
  label: string;
  placeholder?: string;
  value: string;
  onChange: (value: string) => void;
  buttonText: { ready: string; loading: string };
  onSubmit: () => Promise<unknown>;
  autoFocus: boolean;
  boxRef?: RefObject<HTMLTextAreaElement | null>;
  // Beside the label.
  action?: ReactNode;
  // While the action runs, the button offers this instead.
  stop?: { text: string; onStop: () => void };
  // Between the label and the box.
  above?: ReactNode;
  // Under the button.
  below?: ReactNode;
  // Control+Shift+Return in the box: this instead of the form's action.
  onCheckChord?: () => void;
  // An editor of its own in place of the text box, labelled by the form's
  // label (its id given), which focuses it when pressed.
  editor?: { node: ReactNode; labelId: string; focus: () => void };
}

// Runs a form's action: the failure, if any, goes to the error panel and the
// log. A run that a newer press superseded ends quietly.
export async function runFormAction(formId: string, action: () => Promise<unknown>, setBusy: (busy: boolean) => void) {
  setBusy(true);
  queryError.set(null);
  try {
    await action();
    setBusy(false);
  } catch (error) {
    if (error instanceof QueryStoppedError) {
      setBusy(false);
      queryError.set({ formId, message: STOPPED_MESSAGE, stopped: true });
      return;
    }
    if (isRunAbandoned(error)) return;
    setBusy(false);
    logError(failureHeading(formId), errorMessage(error));
    queryError.set({ formId, message: failureMessage(error), ...fixOf(error) });
  }
}

export function QueryForm({ id, label, placeholder, value, onChange, buttonText, onSubmit, autoFocus, boxRef: givenBoxRef, action, stop, above, below, onCheckChord, editor }: QueryFormProps) {
  const [busy, setBusy] = useState(false);
  const ownBoxRef = useRef<HTMLTextAreaElement>(null);
  const boxRef = givenBoxRef ?? ownBoxRef;
  const showsStop = busy && stop !== undefined;

  // A box focused on first show puts the caret after the text it brings back,
  // where the user goes on typing.
  useEffect(() => {
    const box = boxRef.current;
    if (autoFocus && box && !editor) box.setSelectionRange(box.value.length, box.value.length);
    // Only on first show: later focus changes are the user's.
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!isSubmitChord(event)) return;
    event.preventDefault();
    event.stopPropagation();
    if (onCheckChord && isCheckChord(event)) {
      onCheckChord();
      return;
    }
    // Always the form's own action, also while its button offers Stop: a new
    // generation takes the place of the one under way.
    event.currentTarget.form?.requestSubmit();
  };

  return (
    <form
      className="query-form"
      onSubmit={(event) => {
        event.preventDefault();
        void runFormAction(id, onSubmit, setBusy);
      }}
    >
      <div className="query-form-header">
        {editor ? (
          // A label names a form control only; the editor names itself after this one.
          <label className="query-form-label" id={editor.labelId} onClick={editor.focus}>
            {label}
          </label>
        ) : (
          <label className="query-form-label" htmlFor={id}>
            {label}
          </label>
        )}
        {action}
      </div>
      {above}
      {editor ? (
        editor.node
      ) : (
        <Textarea
          ref={boxRef}
          id={id}
          className="query-form-box"
          technical
          {...(placeholder !== undefined ? { placeholder } : {})}
          autoFocus={autoFocus}
          // Where the focus returns when the settings sheet closes over a workspace it did not open from.
          {...(autoFocus ? { 'data-initial-focus': '' } : {})}
          value={value}
          onChange={(event) => onChange(event.target.value)}
          onKeyDown={onKeyDown}
        />
      )}
      {/* Two elements, never one changing its type: a press on Stop that ends
          the run at once must not find a submit button once it completes. */}
      {showsStop ? (
        <Button key="stop" type="button" variant="primary" className="query-form-button" tabIndex={-1} onClick={stopPress(stop.onStop)}>
          {stop.text}
        </Button>
      ) : (
        <Button key="submit" type="submit" variant="primary" className="query-form-button" tabIndex={-1}>
          {busy ? buttonText.loading : buttonText.ready}
        </Button>
      )}
      {below}
    </form>
  );
}
