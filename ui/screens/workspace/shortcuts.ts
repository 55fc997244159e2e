// The workspace's keys: the chord that presses a form's button, and the
// shortcuts of the workspace as a whole.
import { type KeyboardEvent } from 'react';

// Command+Return, and on Linux Control+Return, presses the form's button.
export function isSubmitChord(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey'>): boolean {
  return event.key === 'Enter' && (event.metaKey || event.ctrlKey);
}

// Control+Shift+Return in the SQL box checks the SQL against the database
// instead of running it.
export function isCheckChord(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'shiftKey'>): boolean {
  return isSubmitChord(event) && event.shiftKey;
}

// The workspace's own shortcuts: Control+H opens the history, Control+Shift+F
// asks the model to fix the failed query, Control+Shift+E opens the export menu,
// Control+Shift+G shows the result as a grid or a chart, Control+B shows or
// hides the schema browser, Control+N starts a new thread.
export function workspaceShortcut(
  event: Pick<globalThis.KeyboardEvent, 'key' | 'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey'>,
): 'history' | 'fix' | 'export' | 'chart' | 'schema' | 'newThread' | null {
  if (!event.ctrlKey || event.altKey || event.metaKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'h' && !event.shiftKey) return 'history';
  if (key === 'b' && !event.shiftKey) return 'schema';
  if (key === 'n' && !event.shiftKey) return 'newThread';
  if (key === 'f' && event.shiftKey) return 'fix';
  if (key === 'e' && event.shiftKey) return 'export';
  if (key === 'g' && event.shiftKey) return 'chart';
  return null;
}
