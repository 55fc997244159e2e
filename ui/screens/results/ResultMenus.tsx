// The menus of the result: the grid's context menu (copy in several forms)
// and the Export menu above the grid. Each item names its shortcut.
import './ResultMenus.css';

import * as ContextMenu from '@radix-ui/react-context-menu';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import type { ReactNode } from 'react';

import type { ExportFormat, ImageFormat } from '../../core/results/resultExport';
import type { TextFormat } from '../../core/results/resultFormats';

// A block as text, or one cell's value as it is.
export type CopyFormat = TextFormat | 'value';


export function GridContextMenu({
  children,
  onCopy,
  onCopyValue,
}: {
  children: ReactNode;
  onCopy: (format: TextFormat) => void;
  onCopyValue: () => void;
}) {
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>{children}</ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className="menu-content" aria-label="Copy">
          <ContextMenu.Item className="menu-item" onSelect={() => onCopy('tsv')}>
            Copy <span className="menu-shortcut">Ctrl+C</span>
          </ContextMenu.Item>
          <ContextMenu.Item className="menu-item" onSelect={onCopyValue}>
            Copy value
          </ContextMenu.Item>
          <ContextMenu.Separator className="menu-separator" />
          <ContextMenu.Item className="menu-item" onSelect={() => onCopy('csv')}>
            Copy as CSV
          </ContextMenu.Item>
          <ContextMenu.Item className="menu-item" onSelect={() => onCopy('json')}>
            Copy as JSON
          </ContextMenu.Item>
          <ContextMenu.Item className="menu-item" onSelect={() => onCopy('markdown')}>
            Copy as Markdown table
          </ContextMenu.Item>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

export function ExportMenu({
  open,
  onOpenChange,
  disabled,
  onExport,
  onSaveChart,
  onCopyChart,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  disabled: boolean;
  onExport: (format: ExportFormat) => void;
  // Given while a chart is shown.
  onSaveChart?: ((format: ImageFormat) => void) | undefined;
  onCopyChart?: (() => void) | undefined;
}) {
  return (
    <DropdownMenu.Root open={open} onOpenChange={onOpenChange}>
      {/* Out of the Tab order like the workspace's other buttons, which goes from
          box to box; Ctrl+Shift+E opens the menu from anywhere. */}
      <DropdownMenu.Trigger className="export-button" disabled={disabled} title="Export (Ctrl+Shift+E)" tabIndex={-1}>
        Export
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu-content" align="end" sideOffset={4}>
          <DropdownMenu.Item className="menu-item" onSelect={() => onExport('csv')}>
            Export as CSV…
          </DropdownMenu.Item>
          <DropdownMenu.Item className="menu-item" onSelect={() => onExport('json')}>
            Export as JSON…
          </DropdownMenu.Item>
          {onSaveChart && (
            <>
              <DropdownMenu.Separator className="menu-separator" />
              <DropdownMenu.Item className="menu-item" onSelect={() => onSaveChart('png')}>
                Save chart as PNG…
              </DropdownMenu.Item>
              <DropdownMenu.Item className="menu-item" onSelect={() => onSaveChart('svg')}>
                Save chart as SVG…
              </DropdownMenu.Item>
              {onCopyChart && (
                <DropdownMenu.Item className="menu-item" onSelect={onCopyChart}>
                  Copy chart
                </DropdownMenu.Item>
              )}
            </>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
