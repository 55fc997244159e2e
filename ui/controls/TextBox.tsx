import './TextBox.css';

import { forwardRef, type InputHTMLAttributes, type TextareaHTMLAttributes } from 'react';

import { joinClasses } from './Button';

export type InputKind = 'text' | 'password' | 'number' | 'url';

export type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, 'type'> & {
  kind?: InputKind;
  technical?: boolean;
};

export type TextareaProps = TextareaHTMLAttributes<HTMLTextAreaElement> & { technical?: boolean };

// Steps count from min, or else from the value attribute, which React sets to
// the typed text on blur, so 1.5 would pass as a whole step from itself. The
// base lies far below any number a screen takes and keeps halves exact.
const NUMBER_STEP_BASE = -1e15;

// Host names, paths and keys: no corrections, completions or capitals.
const TECHNICAL = { autoCorrect: 'off', autoComplete: 'off', autoCapitalize: 'off', spellCheck: false } as const;

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input(
  { kind = 'text', technical = false, className, ...rest },
  ref,
) {
  // Whole numbers only: the browser's own check rejects fractions on submit.
  const numberProps = kind === 'number' ? { step: 1, min: NUMBER_STEP_BASE } : {};
  return (
    <input
      ref={ref}
      type={kind}
      className={joinClasses('text-box', className)}
      {...numberProps}
      {...(technical ? TECHNICAL : {})}
      {...rest}
    />
  );
});

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaProps>(function Textarea(
  { technical = false, className, ...rest },
  ref,
) {
  return (
    <textarea
      ref={ref}
      className={joinClasses('text-box', 'text-box--multiline', className)}
      {...(technical ? TECHNICAL : {})}
      {...rest}
    />
  );
});
