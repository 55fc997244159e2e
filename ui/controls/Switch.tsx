import './Switch.css';

import * as SwitchPrimitive from '@radix-ui/react-switch';
import { forwardRef, type ComponentPropsWithoutRef } from 'react';

import { joinClasses } from './Button';

export interface SwitchProps
  extends Omit<ComponentPropsWithoutRef<typeof SwitchPrimitive.Root>, 'checked' | 'defaultChecked' | 'onCheckedChange'> {
  checked: boolean;
  onCheckedChange: (next: boolean) => void;
}

// Controlled only: the switch shows `checked` and reports the opposite state;
// it moves when its owner passes the new state back.
export const Switch = forwardRef<HTMLButtonElement, SwitchProps>(function Switch(
  { checked, onCheckedChange, className, onKeyDown, ...rest },
  ref,
) {
  return (
    <SwitchPrimitive.Root
      ref={ref}
      checked={checked}
      onCheckedChange={onCheckedChange}
      className={joinClasses('switch', className)}
      onKeyDown={(event) => {
        onKeyDown?.(event);
        // Enter toggles like space; handled here so it never also submits a form.
        if (!event.defaultPrevented && event.key === 'Enter' && !rest.disabled) {
          event.preventDefault();
          onCheckedChange(!checked);
        }
      }}
      {...rest}
    >
      <SwitchPrimitive.Thumb className="switch__thumb" />
    </SwitchPrimitive.Root>
  );
});
