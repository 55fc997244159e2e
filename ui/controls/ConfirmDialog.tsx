import './ConfirmDialog.css';

import * as DialogPrimitive from '@radix-ui/react-dialog';
import { useRef, type ReactNode } from 'react';

import { Button } from './Button';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  // What the answer decides, under the title.
  children?: ReactNode;
  confirmText: string;
  cancelText?: string;
  onConfirm: () => void;
  // Also for Escape and a press outside the dialog.
  onCancel: () => void;
}

// A small question in the middle of the window whose safe answer is the
// default: the focus starts on Cancel, so Return or Space there cancels, and
// Escape cancels too. Only a deliberate press confirms.
export function ConfirmDialog({ open, title, children, confirmText, cancelText = 'Cancel', onConfirm, onCancel }: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  return (
    <DialogPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onCancel();
      }}
    >
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="confirm-dialog-overlay" />
        <DialogPrimitive.Content
          role="alertdialog"
          className="confirm-dialog"
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            cancelRef.current?.focus();
          }}
        >
          <DialogPrimitive.Title className="confirm-dialog-title">{title}</DialogPrimitive.Title>
          <DialogPrimitive.Description asChild>
            <div className="confirm-dialog-body">{children}</div>
          </DialogPrimitive.Description>
          <div className="confirm-dialog-buttons">
            <Button ref={cancelRef} className="confirm-dialog-cancel" onClick={onCancel}>
              {cancelText}
            </Button>
            <Button variant="primary" className="confirm-dialog-confirm" onClick={onConfirm}>
              {confirmText}
            </Button>
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
