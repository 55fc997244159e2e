// The SQL editor's code (CodeMirror, its grammar and what reads it) is a
// chunk of its own, a third of the page's script: the workspace draws its
// first frame without it, and it loads meanwhile, from the page's start.
import { useSyncExternalStore } from 'react';
import { errorMessage, logError } from '../../core/common/log';
import { ObservableCell } from '../../core/common/observableCell';

export type SqlEditorChunk =
  | { state: 'loading' }
  | { state: 'loaded'; editor: typeof import('./CodeMirrorSqlEditor') }
  // The chunk is embedded in the app: failing to load it is a fault, said in the box.
  | { state: 'failed'; reason: string };

const chunk = new ObservableCell<SqlEditorChunk>({ state: 'loading' });
let started = false;

// Starts loading the editor's code once; the page's start calls it, and the
// box too, for a page that did not.
export function loadSqlEditor(): void {
  if (started) return;
  started = true;
  import('./CodeMirrorSqlEditor').then(
    (editor) => chunk.set({ state: 'loaded', editor }),
    (error: unknown) => {
      logError('The SQL editor could not be loaded:', errorMessage(error));
      chunk.set({ state: 'failed', reason: errorMessage(error) });
    },
  );
}

export function useSqlEditorChunk(): SqlEditorChunk {
  loadSqlEditor();
  return useSyncExternalStore(chunk.subscribe, chunk.get);
}
