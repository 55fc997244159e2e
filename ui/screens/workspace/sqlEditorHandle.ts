// What the page asks of the SQL box, and the handle it asks through from the
// box's first render. The editor's code loads beside the first frame, so for
// a moment the box has no editor yet; the page need not know: until the
// editor exists, the handle keeps the text and what was asked of it, the
// editor starts from that, and from then on the handle passes each call on.
import { ObservableCell } from '../../core/common/observableCell';
import type { RunTarget } from '../../core/sql/statements';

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

// What the box holds before its editor exists, and what the editor starts from.
export interface PendingSqlText {
  text: string;
  // The text an undo brings back: the changes made before the editor existed
  // that the editor would have kept as undo steps (a history entry chosen, a
  // generation settled, an insert) become one step, back to the oldest text
  // they replaced. Streamed text alone is no step, as in the editor. Null: none.
  undoTo: string | null;
  // The refused place to underline; a change of the text drops it, as the editor does.
  errorAt: number | null;
  // Whether the page asked for the focus.
  focus: boolean;
}

export class DeferredSqlEditor implements SqlEditorHandle {
  private editor: SqlEditorHandle | null = null;
  private readonly pending: ObservableCell<PendingSqlText>;

  // `changed` hears of each change of the text, as the editor's own
  // changes are heard of.
  constructor(
    initialText: string,
    private readonly changed: (text: string) => void,
  ) {
    this.pending = new ObservableCell<PendingSqlText>({ text: initialText, undoTo: null, errorAt: null, focus: false });
  }

  // The text shown while there is no editor, for the box that draws it.
  subscribe = (listener: () => void) => this.pending.subscribe(listener);
  pendingText = (): string => this.pending.get().text;

  // What the editor about to be made starts from.
  pendingState(): PendingSqlText {
    return this.pending.get();
  }

  // The editor made from `pendingState()`: calls go to it from now on.
  attach(editor: SqlEditorHandle): void {
    this.editor = editor;
  }

  // The editor gone, its text kept for the next one.
  detach(text: string): void {
    this.editor = null;
    this.pending.set({ text, undoTo: null, errorAt: null, focus: false });
  }

  private change(text: string, undoStep: boolean): void {
    const pending = this.pending.get();
    if (text === pending.text) return;
    this.pending.set({ ...pending, text, undoTo: undoStep ? (pending.undoTo ?? pending.text) : pending.undoTo, errorAt: null });
    this.changed(text);
  }

  text(): string {
    return this.editor ? this.editor.text() : this.pending.get().text;
  }

  focus(): void {
    if (this.editor) this.editor.focus();
    else this.pending.set({ ...this.pending.get(), focus: true });
  }

  showStreamed(text: string): void {
    if (this.editor) this.editor.showStreamed(text);
    else this.change(text, false);
  }

  settleGenerated(before: string, text: string): void {
    if (this.editor) {
      this.editor.settleGenerated(before, text);
      return;
    }
    const pending = this.pending.get();
    if (before === text || pending.text !== text) return;
    this.pending.set({ ...pending, undoTo: pending.undoTo ?? before });
  }

  replaceText(text: string): void {
    if (this.editor) this.editor.replaceText(text);
    else this.change(text, true);
  }

  // Without an editor the caret waits after the text, where the editor puts it.
  insert(text: string, replacing?: string): void {
    if (this.editor) {
      this.editor.insert(text, replacing);
      return;
    }
    const shown = this.pending.get().text;
    const kept = replacing && shown.endsWith(replacing) ? shown.slice(0, shown.length - replacing.length) : shown;
    this.change(kept + text, true);
    this.focus();
  }

  // Ctrl+Return comes from the editor's own keys; asked before there are
  // statements to choose from (the grammar comes with the editor), the whole
  // text runs, as Execute runs it.
  runTarget(): RunTarget {
    if (this.editor) return this.editor.runTarget();
    const { text } = this.pending.get();
    return { sql: text, scope: { kind: 'whole' }, from: 0, to: text.length };
  }

  complete(): void {
    this.editor?.complete();
  }

  markError(offset: number | null): void {
    if (this.editor) this.editor.markError(offset);
    else this.pending.set({ ...this.pending.get(), errorAt: offset });
  }
}
