// Title-bar regions that move the window: a primary press on an element marked
// with DRAG_REGION_ATTRIBUTE asks the host to start dragging the window.

import { shell } from '../core/bridge/shell';

export const DRAG_REGION_ATTRIBUTE = 'data-corvane-drag-region';

function isDragRegion(target: EventTarget | null): boolean {
  const element = target as Partial<Element> | null;
  return typeof element?.hasAttribute === 'function' && element.hasAttribute(DRAG_REGION_ATTRIBUTE);
}

function onDragRegionPress(event: MouseEvent): void {
  // Only the region itself: its children (buttons, fields) keep their own presses.
  if (event.button !== 0 || !isDragRegion(event.target)) return;
  if (event.detail === 2) {
    // The host refuses maximizing; a double press simply does nothing.
    shell.window.toggleMaximize().catch(() => {});
  } else {
    shell.window.startDragging().catch((error: unknown) => console.error('corvane shell: window.startDragging:', error));
  }
}

const dragDocuments = new WeakSet<Document>();

// Installs the press listener once per document; returns a function that removes it.
export function installDragRegions(doc: Document): () => void {
  if (dragDocuments.has(doc)) return () => {};
  dragDocuments.add(doc);
  doc.addEventListener('mousedown', onDragRegionPress);
  return () => {
    doc.removeEventListener('mousedown', onDragRegionPress);
    dragDocuments.delete(doc);
  };
}
