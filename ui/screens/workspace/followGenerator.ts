// The SQL box following a generation as it streams, and the generated text
// as one step of the box's undo history.
import { useEffect, type RefObject } from 'react';
import { QueryGenerator } from '../../core/generation/generation';
import type { SqlEditorHandle } from './sqlEditorHandle';

// Keeps the SQL box on the generator's text: every new text other than null or
// empty replaces what the box holds; edits in between stand until the next
// one. The box keeps the end in view while the text streams, unless the user
// scrolled up. Once the generation is over, the generated text becomes one
// edit in the box's undo history, which brings back the text it replaced.
export function useFollowGenerator(
  generator: QueryGenerator,
  editorRef: RefObject<SqlEditorHandle | null>,
  setSqlText: (text: string) => void,
): void {
  useEffect(() => {
    let seen = generator.query;
    let generating = generator.isGeneratingQuery;
    // The box's text before the first text of the generation.
    let replaced: string | null = null;

    return generator.subscribe(() => {
      const { query, isGeneratingQuery } = generator;
      const editor = editorRef.current;
      if (query === '') seen = '';
      if (query !== null && query !== '' && query !== seen && editor) {
        seen = query;
        if (replaced === null) replaced = editor.text();
        editor.showStreamed(query);
        setSqlText(query);
      }
      if (generating && !isGeneratingQuery && replaced !== null && editor) {
        editor.settleGenerated(replaced, editor.text());
        replaced = null;
      }
      generating = isGeneratingQuery;
    });
  }, [generator, editorRef, setSqlText]);
}
