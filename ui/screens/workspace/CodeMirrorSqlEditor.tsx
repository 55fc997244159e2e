// The SQL box's editor: CodeMirror, labelled "SQL". The page reaches it
// through a handle: streamed text that follows the end, a generated text as
// one undo step, what Ctrl+Return runs, the refused place underlined. This
// module and what it imports are a chunk of their own (`sqlEditorChunk.ts`).
import { startCompletion } from '@codemirror/autocomplete';
import { isolateHistory } from '@codemirror/commands';
import { EditorSelection, EditorState, Transaction } from '@codemirror/state';
import { EditorView } from '@codemirror/view';
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { runTarget } from '../../core/sql/statements';
import { editorStatements, errorPlaceAt, setErrorPlace, sqlEditorExtensions, type EditorActions, type EditorSetup } from './sqlEditorSetup';
import type { DeferredSqlEditor, PendingSqlText, SqlEditorHandle } from './sqlEditorHandle';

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

export interface CodeMirrorSqlEditorProps {
  id: string;
  labelledBy: string;
  autoFocus: boolean;
  // The box's handle, which hands over to this editor once it exists.
  box: DeferredSqlEditor;
  // The actions as of the last render, for the editor that outlives renders.
  actions: RefObject<EditorActions>;
}

// The state the editor starts from: the text the box held before it, with
// the changes made meanwhile as one undo step when they would have made one.
function startingState(pending: PendingSqlText, setup: EditorSetup): EditorState {
  const { text, undoTo } = pending;
  const created = EditorState.create({
    doc: undoTo ?? text,
    // The caret waits after the text that came back, where the user goes on typing.
    selection: EditorSelection.cursor((undoTo ?? text).length),
    extensions: sqlEditorExtensions(setup),
  });
  if (undoTo === null || undoTo === text) return created;
  return created.update({
    changes: { from: 0, to: created.doc.length, insert: text },
    selection: EditorSelection.cursor(text.length),
    annotations: isolateHistory.of('full'),
  }).state;
}

// Whether the focus is free to take: nothing else took it while the editor loaded.
const focusIsFree = () => document.activeElement === null || document.activeElement === document.body;

export function CodeMirrorSqlEditor({ id, labelledBy, autoFocus, box, actions }: CodeMirrorSqlEditorProps) {
  const host = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const pending = box.pendingState();
    const view = new EditorView({
      parent: host.current!,
      state: startingState(pending, { id, labelledBy, initialFocus: autoFocus, actions: () => actions.current }),
    });
    const handle = handleOf(view);
    if (pending.errorAt !== null) handle.markError(pending.errorAt);
    box.attach(handle);
    // Autofocus as on first show, or a focus asked for before the editor existed.
    if ((autoFocus || pending.focus) && focusIsFree()) view.focus();
    return () => {
      box.detach(view.state.doc.toString());
      view.destroy();
    };
    // One editor for the component's life; its text is the user's from then on.
  }, []);

  return <div ref={host} className="sql-editor" />;
}
