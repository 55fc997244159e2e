import { describe, expect, it } from 'vitest';
import { DeferredSqlEditor, type PendingSqlText } from './sqlEditorHandle';

const SAVED = 'SELECT 1';

// What the page asks of the box before its editor exists, and what the editor
// then starts from.
describe('the SQL box before its editor exists', () => {
  it.each<{ what: string; asks: (box: DeferredSqlEditor) => void; starts: Partial<PendingSqlText>; heard: string[] }>([
    {
      what: 'a generation streamed and settled is one undo step back to the saved text',
      asks: (box) => {
        const before = box.text();
        box.showStreamed('SELECT');
        box.showStreamed('SELECT id FROM t');
        box.settleGenerated(before, box.text());
      },
      starts: { text: 'SELECT id FROM t', undoTo: SAVED },
      heard: ['SELECT', 'SELECT id FROM t'],
    },
    {
      what: 'a generation still streaming is no step yet: the editor settles it',
      asks: (box) => box.showStreamed('SELECT id'),
      starts: { text: 'SELECT id', undoTo: null },
      heard: ['SELECT id'],
    },
    {
      what: 'history entries chosen one after the other undo to the oldest text',
      asks: (box) => {
        box.replaceText('SELECT 2');
        box.replaceText('SELECT 3');
      },
      starts: { text: 'SELECT 3', undoTo: SAVED },
      heard: ['SELECT 2', 'SELECT 3'],
    },
    {
      what: 'the same text again changes nothing',
      asks: (box) => box.replaceText(SAVED),
      starts: { text: SAVED, undoTo: null },
      heard: [],
    },
    {
      what: 'an insert goes where the caret waits, after the text, in place of the word begun, and asks for the focus',
      asks: (box) => {
        box.replaceText('SELECT * FROM cu');
        box.insert('customers', 'cu');
      },
      starts: { text: 'SELECT * FROM customers', undoTo: SAVED, focus: true },
      heard: ['SELECT * FROM cu', 'SELECT * FROM customers'],
    },
    {
      what: 'a refused place is kept for the editor',
      asks: (box) => box.markError(7),
      starts: { text: SAVED, errorAt: 7 },
      heard: [],
    },
    {
      what: 'a change of the text drops the refused place, as an edit does in the editor',
      asks: (box) => {
        box.markError(7);
        box.showStreamed('SELECT 2');
      },
      starts: { text: 'SELECT 2', errorAt: null },
      heard: ['SELECT 2'],
    },
  ])('$what', ({ asks, starts, heard }) => {
    const changes: string[] = [];
    const box = new DeferredSqlEditor(SAVED, (text) => changes.push(text));
    asks(box);
    expect(box.pendingState()).toMatchObject(starts);
    expect(box.text()).toBe(box.pendingState().text);
    expect(changes).toEqual(heard);
  });

  it('a settled text that is no longer shown makes no step', () => {
    const box = new DeferredSqlEditor(SAVED, () => {});
    box.showStreamed('SELECT 2');
    box.showStreamed('SELECT 3');
    box.settleGenerated(SAVED, 'SELECT 2');
    expect(box.pendingState()).toMatchObject({ text: 'SELECT 3', undoTo: null });
  });

  it('tells the box that draws the text of each change', () => {
    const box = new DeferredSqlEditor(SAVED, () => {});
    const seen: string[] = [];
    box.subscribe(() => seen.push(box.pendingText()));
    box.showStreamed('SELECT 2');
    box.replaceText('SELECT 3');
    expect(seen).toEqual(['SELECT 2', 'SELECT 3']);
  });
});
