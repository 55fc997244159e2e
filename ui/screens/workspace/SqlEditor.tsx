// The SQL box. Its editor's code loads beside the first frame
// (`sqlEditorChunk.ts`); until it has, the box shows the text it will hold,
// drawn as the editor draws it so that nothing moves when the editor takes
// its place, busy and not editable. The page's handle works from the first
// render (`sqlEditorHandle.ts`).
import './SqlEditor.css';

import { useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { failureText } from '../../core/common/failures';
import type { EditorActions } from './sqlEditorSetup';
import { DeferredSqlEditor, type SqlEditorHandle } from './sqlEditorHandle';
import { useSqlEditorChunk } from './sqlEditorChunk';

export interface SqlEditorProps {
  id: string;
  labelledBy: string;
  initialText: string;
  autoFocus: boolean;
  handleRef: RefObject<SqlEditorHandle | null>;
  actions: EditorActions;
}

export function SqlEditor({ id, labelledBy, initialText, autoFocus, handleRef, actions }: SqlEditorProps) {
  // The actions as of the last render, for the editor that outlives renders.
  const latest = useRef(actions);
  latest.current = actions;
  const [box] = useState(() => new DeferredSqlEditor(initialText, (text) => latest.current.changed(text)));
  // Before the page's effects and events: the handle is there when they are.
  useLayoutEffect(() => {
    handleRef.current = box;
    return () => {
      handleRef.current = null;
    };
  }, []);
  const chunk = useSqlEditorChunk();

  if (chunk.state === 'loaded') {
    const { CodeMirrorSqlEditor } = chunk.editor;
    return <CodeMirrorSqlEditor id={id} labelledBy={labelledBy} autoFocus={autoFocus} box={box} actions={latest} />;
  }
  return (
    <SqlTextUntilEditor
      box={box}
      labelledBy={labelledBy}
      failure={chunk.state === 'failed' ? failureText({ kind: 'sqlEditorUnavailable', reason: chunk.reason }) : null}
    />
  );
}

// Lines past what the box shows without scrolling many times over are left
// out: a long saved text costs the first frame nothing.
const DRAWN_LINES = 200;

// The widest line number, which sets the gutter's width as the editor's does.
function widestLineNumber(lines: number): string {
  return '9'.repeat(String(Math.max(lines, 9)).length);
}

interface SqlTextUntilEditorProps {
  box: DeferredSqlEditor;
  labelledBy: string;
  failure: string | null;
}

// The text in the editor's frame, gutter and padding (`SqlEditor.css`). It
// carries no id: what finds the SQL box by its id waits for the editor.
function SqlTextUntilEditor({ box, labelledBy, failure }: SqlTextUntilEditorProps) {
  const text = useSyncExternalStore(box.subscribe, box.pendingText);
  const lines = text.split('\n');
  const drawn = lines.slice(0, DRAWN_LINES);
  return (
    <div className="sql-editor sql-editor-pending" aria-busy={failure === null}>
      {failure !== null && (
        <p className="sql-editor-failure" role="alert">
          {failure}
        </p>
      )}
      <div className="sql-pending-scroller" role="textbox" aria-readonly="true" aria-multiline="true" aria-labelledby={labelledBy}>
        <div className="sql-pending-gutter" aria-hidden="true">
          <div className="sql-pending-number sql-pending-spacer">{widestLineNumber(lines.length)}</div>
          {drawn.map((_, index) => (
            <div key={index} className="sql-pending-number">
              {index + 1}
            </div>
          ))}
        </div>
        <div className="sql-pending-content">
          {drawn.map((line, index) => (
            <div key={index} className="sql-pending-line">
              {line === '' ? <br /> : line}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
