// The SQL box: a CodeMirror editor labelled "SQL". The page reaches it through
// a handle: streamed text that follows the end, a generated text as one undo
// step, what Ctrl+Return runs, the refused place underlined.
import './SqlEditor.css';

import { startCompletion } from '@codemirror/autocomplete';
import { isolateHistory } from '@codemirror/commands';
import { EditorSelection, EditorState, Transaction } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import { runTarget, type RunTarget } from '../../core/sql/statements';
import { editorStatements, errorPlaceAt, setErrorPlace, sqlEditorExtensions, type EditorActions } from './sqlEditorSetup';

export interface SqlEditorHandle {
  text(): string;
  focus(): void;
  // A text streaming in: replaces what the editor shows, out of the undo
  // history; the view keeps to the end unless the user scrolled away from it.
  showStreamed(text: string): void;
  // Makes `text` (shown already) one undo step that brings back `before`.
  settleGenerated(before: string, text: string): void;
  // Replaces the text as one undo step (a history entry chosen, a format).
  replaceText(text: string): void;
  // Puts `text` at the cursor (in place of the selection) and focuses the
  // editor; `replacing`, when the text just before the cursor, goes.
  insert(text: string, replacing?: string): void;
  // What Ctrl+Return runs.
  runTarget(): RunTarget;
  // Opens the completion list where the cursor is, if the editor has the focus.
  complete(): void;
  // Underlines the refused place: a 0-based character offset of the text, or nothing.
  markError(offset: number | null): void;
}

export interface SqlEditorProps {
  id: string;
  labelledBy: string;
  initialText: string;
  autoFocus: boolean;
  handleRef: RefObject<SqlEditorHandle | null>;
  actions: EditorActions;
}

// Whether the scroller shows the end of the text (within a line's slack).
function showsEnd(view: EditorView): boolean {
  const scroller = view.scrollDOM;
  return scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 4;
}

function wholeReplace(view: EditorView, text: string) {
  return { from: 0, to: view.state.doc.length, insert: text };
}

function handleOf(view: EditorView): SqlEditorHandle {
  return {
    text: () => view.state.doc.toString(),
    focus: () => view.focus(),
    showStreamed(text) {
      const shown = view.state.doc.toString();
      if (shown === text) return;
      const follow = showsEnd(view);
      // Most chunks add to the end: only the new part goes in.
      const changes = text.startsWith(shown) ? { from: shown.length, insert: text.slice(shown.length) } : wholeReplace(view, text);
      view.dispatch({
        changes,
        annotations: [Transaction.addToHistory.of(false), Transaction.userEvent.of('input.generated')],
      });
      // To the end at once, and again once the editor has measured the new
      // lines, in its own measuring step, which leaves it there.
      if (follow) {
        const toEnd = () => (view.scrollDOM.scrollTop = view.scrollDOM.scrollHeight);
        toEnd();
        view.requestMeasure({ read: () => null, write: toEnd });
      }
    },
    settleGenerated(before, text) {
      if (before === text || view.state.doc.toString() !== text) return;
      const { selection } = view.state;
      const scrollTop = view.scrollDOM.scrollTop;
      view.dispatch({ changes: wholeReplace(view, before), annotations: Transaction.addToHistory.of(false) });
      view.dispatch({
        changes: wholeReplace(view, text),
        selection: EditorSelection.create(selection.ranges.map((range) => EditorSelection.range(Math.min(range.anchor, text.length), Math.min(range.head, text.length)))),
        annotations: [isolateHistory.of('full'), Transaction.userEvent.of('input.generated')],
      });
      view.scrollDOM.scrollTop = scrollTop;
    },
    replaceText(text) {
      if (view.state.doc.toString() === text) return;
      view.dispatch({
        changes: wholeReplace(view, text),
        selection: EditorSelection.cursor(text.length),
        annotations: [isolateHistory.of('full'), Transaction.userEvent.of('input.replace')],
      });
    },
    insert(text, replacing) {
      const { main } = view.state.selection;
      const before = replacing && main.empty ? view.state.sliceDoc(main.from - replacing.length, main.from) : null;
      if (replacing && before === replacing) {
        view.dispatch({
          changes: { from: main.from - replacing.length, to: main.from, insert: text },
          selection: EditorSelection.cursor(main.from - replacing.length + text.length),
          scrollIntoView: true,
          userEvent: 'input.insert',
        });
      } else {
        view.dispatch(view.state.replaceSelection(text), { scrollIntoView: true, userEvent: 'input.insert' });
      }
      view.focus();
    },
    runTarget() {
      const { state } = view;
      return runTarget(state.doc.toString(), state.selection.main, editorStatements(state));
    },
    complete() {
      if (view.hasFocus) startCompletion(view);
    },
    markError(offset) {
      const text = view.state.doc.toString();
      view.dispatch({ effects: setErrorPlace.of(offset === null || offset >= text.length ? null : errorPlaceAt(text, offset)) });
    },
  };
}

export function SqlEditor({ id, labelledBy, initialText, autoFocus, handleRef, actions }: SqlEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  // The actions as of the last render, for the editor that outlives renders.
  const latest = useRef(actions);
  latest.current = actions;

  useLayoutEffect(() => {
    const view = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initialText,
        // The caret waits after the text that came back, where the user goes on typing.
        selection: EditorSelection.cursor(initialText.length),
        extensions: sqlEditorExtensions({ id, labelledBy, initialFocus: autoFocus, actions: () => latest.current }),
      }),
    });
    handleRef.current = handleOf(view);
    return () => {
      handleRef.current = null;
      view.destroy();
    };
    // One editor for the component's life; its text is the user's from then on.
  }, []);

  useEffect(() => {
    if (autoFocus) handleRef.current?.focus();
    // Only on first show: later focus changes are the user's.
  }, []);

  return (
<div ref={host} className="sql-editor" />
  );
}
