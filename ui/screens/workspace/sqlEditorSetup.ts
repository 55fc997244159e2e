// The SQL editor's parts, all from the CodeMirror project: PostgreSQL's
// grammar and highlighting, line numbers, brackets, search and replace,
// several selections, indentation and history; and Corvane's own: the keys
// that run, check and format, the mark on the statement Ctrl+Return runs,
// the underline where the database refused the SQL, and completion from the
// catalogue.
import {
  acceptCompletion,
  autocompletion,
  closeBrackets,
  closeBracketsKeymap,
  completionStatus,
  moveCompletionSelection,
  selectedCompletionIndex,
  type CompletionContext,
  type CompletionResult,
} from '@codemirror/autocomplete';
import { defaultKeymap, history, historyKeymap, indentLess, indentMore, insertNewlineKeepIndent } from '@codemirror/commands';
import { PostgreSQL, sql } from '@codemirror/lang-sql';
import { bracketMatching, ensureSyntaxTree, indentOnInput, syntaxHighlighting, syntaxTree } from '@codemirror/language';
import { highlightSelectionMatches, search, searchKeymap } from '@codemirror/search';
import { EditorState, Prec, StateEffect, StateField, type Extension, type Range } from '@codemirror/state';
import {
  Decoration,
  drawSelection,
  dropCursor,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
  rectangularSelection,
  crosshairCursor,
  ViewPlugin,
  type DecorationSet,
  type ViewUpdate,
} from '@codemirror/view';
import { classHighlighter } from '@lezer/highlight';
import { pageStyleNonce } from '../../controls/styleNonce';
import { completeAt } from '../../core/schema/schemaCompletion';
import type { SchemaCatalog } from '../../core/schema/schemaCatalog';
import { statementsOfTree } from '../../core/sql/sqlGrammar';
import { statementAt, type StatementRange } from '../../core/sql/statements';

// How long a keystroke may wait for the grammar to read a long text before
// Ctrl+Return decides what to run.
const PARSE_BUDGET_MS = 200;

// The statements of the editor's text, from the tree the editor keeps.
export function editorStatements(state: EditorState, wholeText = true): StatementRange[] {
  const tree = (wholeText ? ensureSyntaxTree(state, state.doc.length, PARSE_BUDGET_MS) : null) ?? syntaxTree(state);
  return statementsOfTree(tree, state.doc.toString());
}

// The statement Ctrl+Return would run, marked while the cursor is in it and
// the text holds more than one.
const statementMark = Decoration.mark({ class: 'cm-run-statement' });

function markedStatement(view: EditorView): DecorationSet {
  const { main } = view.state.selection;
  if (!main.empty || view.state.selection.ranges.length > 1) return Decoration.none;
  const ranges = editorStatements(view.state, false);
  if (ranges.length < 2) return Decoration.none;
  const at = statementAt(ranges, main.head);
  return at === null ? Decoration.none : Decoration.set([statementMark.range(at.range.from, at.range.to)]);
}

const statementMarker = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = markedStatement(view);
    }
    update(update: ViewUpdate) {
      if (update.docChanged || update.selectionSet || syntaxTree(update.startState) !== syntaxTree(update.state)) {
        this.decorations = markedStatement(update.view);
      }
    }
  },
  { decorations: (plugin) => plugin.decorations },
);

// The place the database named in its refusal; any edit takes it away, as it
// makes the refusal stale.
export const setErrorPlace = StateEffect.define<{ from: number; to: number } | null>();

const errorUnderline = Decoration.mark({ class: 'cm-sql-error', attributes: { title: 'The database refused the SQL here' } });

const errorPlace = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, transaction) {
    let next = transaction.docChanged ? Decoration.none : marks;
    for (const effect of transaction.effects) {
      if (!effect.is(setErrorPlace)) continue;
      const place = effect.value;
      const length = transaction.state.doc.length;
      if (place === null || length === 0) {
        next = Decoration.none;
        continue;
      }
      const from = Math.min(place.from, length - 1);
      const to = Math.max(from + 1, Math.min(place.to, length));
      const marksToSet: Range<Decoration>[] = [errorUnderline.range(from, to)];
      next = Decoration.set(marksToSet);
    }
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

// The refused place's end: the word or token that starts there.
export function errorPlaceAt(text: string, from: number): { from: number; to: number } {
  const word = /^[A-Za-z0-9_$"]+/.exec(text.slice(from))?.[0] ?? '';
  return { from, to: from + Math.max(1, word.length) };
}

export interface EditorActions {
  // Ctrl+Return and Ctrl+Shift+Return.
  run(): void;
  check(): void;
  // Shift+Alt+F.
  format(): Promise<void>;
  // Text changed, by the user or the page.
  changed(text: string): void;
  // The catalogue completion reads; null when none is held, and `ask` says
  // whether the user asked for completion (Ctrl+Space), which may read one.
  catalog(ask: boolean): SchemaCatalog | null;
}

function catalogCompletion(actions: () => EditorActions) {
  return (context: CompletionContext): CompletionResult | null => {
    const catalog = actions().catalog(context.explicit);
    if (catalog === null) return null;
    const ranges = editorStatements(context.state, false);
    const at = statementAt(ranges, context.pos);
    const statementFrom = at?.range.from ?? Math.max(0, context.state.doc.lineAt(context.pos).from);
    const statement = context.state.sliceDoc(statementFrom, Math.max(context.pos, at?.range.to ?? context.pos));
    const answer = completeAt(catalog, statement, context.pos - statementFrom);
    if (answer === null) return null;
    const from = statementFrom + answer.from;
    // Offered as the user types only once a word has begun or after a dot.
    if (!context.explicit && from === context.pos && context.state.sliceDoc(from - 1, from) !== '.') return null;
    return { from, options: answer.options, validFor: /^"?[A-Za-z0-9_$]*$/ };
  };
}

// Tab takes the option shown (the first, when none was chosen with the
// arrows); Enter takes only a chosen one, so that a line typed quickly never
// ends in a name nobody picked.
const acceptWithTab = keymap.of([
  {
    key: 'Tab',
    run: (view) => {
      if (completionStatus(view.state) !== 'active') return false;
      if (selectedCompletionIndex(view.state) === null) moveCompletionSelection(true)(view);
      return acceptCompletion(view);
    },
  },
]);

export interface EditorSetup {
  id: string;
  labelledBy: string;
  // Where the focus returns when the settings sheet closes over a workspace it did not open from.
  initialFocus: boolean;
  actions: () => EditorActions;
}

export function sqlEditorExtensions(options: EditorSetup): Extension[] {
  const { actions } = options;
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    history(),
    drawSelection(),
    dropCursor(),
    EditorState.allowMultipleSelections.of(true),
    indentOnInput(),
    syntaxHighlighting(classHighlighter),
    bracketMatching(),
    closeBrackets(),
    sql({ dialect: PostgreSQL, upperCaseKeywords: true }),
    PostgreSQL.language.data.of({ autocomplete: catalogCompletion(actions) }),
    // No pause before a key may take an option: what the keys do never
    // depends on how fast they come. The options follow each key at once
    // (the library waits 100 ms by default): the catalogue is held, and
    // completing from it takes a few milliseconds.
    autocompletion({ selectOnOpen: false, icons: true, activateOnTyping: true, activateOnTypingDelay: 0, maxRenderedOptions: 80, interactionDelay: 0 }),
    rectangularSelection(),
    crosshairCursor(),
    highlightActiveLine(),
    highlightSelectionMatches(),
    search({ top: true }),
    statementMarker,
    errorPlace,
    Prec.highest(
      keymap.of([
        { key: 'Mod-Enter', run: () => (actions().run(), true) },
        { key: 'Shift-Mod-Enter', run: () => (actions().check(), true) },
        { key: 'Shift-Alt-f', run: () => (void actions().format(), true) },
        // Indenting keys that leave Tab to move the focus, as in the rest of the page.
        { key: 'Mod-]', run: indentMore },
        { key: 'Mod-[', run: indentLess },
      ]),
    ),
    Prec.high(acceptWithTab),
    keymap.of([
      // A new line starts where the line before it did, as in a text box
      // that keeps indentation; the grammar's own continued indent surprises
      // a line typed from the start.
      { key: 'Enter', run: insertNewlineKeepIndent, shift: insertNewlineKeepIndent },
      ...closeBracketsKeymap,
      ...defaultKeymap,
      ...searchKeymap,
      ...historyKeymap,
    ]),
    EditorView.cspNonce.of(pageStyleNonce()),
    EditorView.contentAttributes.of({
      id: options.id,
      'aria-labelledby': options.labelledBy,
      'aria-keyshortcuts': 'Control+Enter Control+Shift+Enter Shift+Alt+F Control+Space',
      spellcheck: 'false',
      autocorrect: 'off',
      autocapitalize: 'off',
      translate: 'no',
      ...(options.initialFocus ? { 'data-initial-focus': '' } : {}),
    }),
    EditorView.updateListener.of((update) => {
      if (update.docChanged) actions().changed(update.state.doc.toString());
    }),
  ];
}

