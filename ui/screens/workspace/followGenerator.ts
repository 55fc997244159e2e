// The SQL box following a generation as it streams, and the generated text
// as one step of the box's undo history.
import { useEffect, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import { QueryGenerator } from '../../core/generation/generation';

// Whether a box shows the end of its text (within a line's slack).
function scrolledToEnd(box: HTMLTextAreaElement): boolean {
  return box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
}

// Replaces the box's text with `text` as one edit of the user's, so that Undo
// brings back `before`; where the browser refuses, the text is simply set.
function replaceAsOneEdit(box: HTMLTextAreaElement, before: string, text: string, setText: (text: string) => void) {
  const { selectionStart, selectionEnd } = box;
  box.value = before;
  box.select();
  const inserted = document.execCommand('insertText', false, text);
  if (!inserted || box.value !== text) {
    box.value = text;
    setText(text);
    return;
  }
  box.setSelectionRange(selectionStart, selectionEnd);
}

// Keeps the SQL box on the generator's text: every new text other than null or
// empty replaces what the box holds; edits in between stand until the next
// one. The box keeps the end in view while the text streams, unless the user
// scrolled up. Once the generation is over, the generated text becomes one
// edit in the box's undo history, which brings back the text it replaced; the
// edit is made when the box has the focus, as editing needs it.
export function useFollowGenerator(
  generator: QueryGenerator,
  boxRef: RefObject<HTMLTextAreaElement | null>,
  setSqlText: (text: string) => void,
): void {
  useEffect(() => {
    let seen = generator.query;
    let generating = generator.isGeneratingQuery;
    // The box's text before the first text of the generation, and the text to hand over.
    let replaced: string | null = null;
    let pending: { before: string; text: string } | null = null;

    const settle = () => {
      const box = boxRef.current;
      if (!pending || !box || document.activeElement !== box) return;
      const { before, text } = pending;
      pending = null;
      if (box.value === text && before !== text) replaceAsOneEdit(box, before, text, setSqlText);
    };
    const onFocus = () => settle();
    const box = boxRef.current;
    box?.addEventListener('focus', onFocus);

    const unsubscribe = generator.subscribe(() => {
      const { query, isGeneratingQuery } = generator;
      const current = boxRef.current;
      if (query === '') seen = '';
      if (query !== null && query !== '' && query !== seen && current) {
        seen = query;
        if (replaced === null) {
          replaced = current.value;
          pending = null;
        }
        const follow = scrolledToEnd(current);
        flushSync(() => setSqlText(query));
        if (follow) current.scrollTop = current.scrollHeight;
      }
      if (generating && !isGeneratingQuery && replaced !== null && current) {
        pending = { before: replaced, text: current.value };
        replaced = null;
        settle();
      }
      generating = isGeneratingQuery;
    });
    return () => {
      unsubscribe();
      box?.removeEventListener('focus', onFocus);
    };
  }, [generator, boxRef, setSqlText]);
}
