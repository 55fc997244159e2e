import './Sheet.css';

import * as DialogPrimitive from '@radix-ui/react-dialog';
import { forwardRef, type ComponentPropsWithoutRef, type HTMLAttributes, type ReactNode } from 'react';

import { joinClasses } from './Button';

export interface SheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children?: ReactNode;
}

// A side panel over the window. It never closes itself: Escape and a press
// on the overlay only report onOpenChange(false) to the owner.
export function Sheet({ open, onOpenChange, children }: SheetProps) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      {children}
    </DialogPrimitive.Root>
  );
}

export type SheetContentProps = ComponentPropsWithoutRef<typeof DialogPrimitive.Content>;

export const SheetContent = forwardRef<HTMLDivElement, SheetContentProps>(function SheetContent(
  { className, children, ...rest },
  ref,
) {
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className="sheet-overlay" />
      {/* No description unless the owner gives one: aria-describedby undefined says so. */}
      <DialogPrimitive.Content ref={ref} className={joinClasses('sheet', className)} aria-describedby={undefined} {...rest}>
        {children}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
});

export const SheetHeader = forwardRef<HTMLDivElement, HTMLAttributes<HTMLDivElement>>(function SheetHeader(
  { className, ...rest },
  ref,
) {
  return <div ref={ref} className={joinClasses('sheet-header', className)} {...rest} />;
});

export const SheetTitle = forwardRef<HTMLHeadingElement, ComponentPropsWithoutRef<typeof DialogPrimitive.Title>>(
  function SheetTitle({ className, ...rest }, ref) {
    return <DialogPrimitive.Title ref={ref} className={joinClasses('sheet-title', className)} {...rest} />;
  },
);

export const SheetDescription = forwardRef<
  HTMLParagraphElement,
  ComponentPropsWithoutRef<typeof DialogPrimitive.Description>
>(function SheetDescription({ className, ...rest }, ref) {
  return <DialogPrimitive.Description ref={ref} className={joinClasses('sheet-description', className)} {...rest} />;
});
