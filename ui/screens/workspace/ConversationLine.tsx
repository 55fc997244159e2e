// Under the question box, beside the tables' line: what the last prompt
// carried of the user's own history ("2 examples from your history"), opening
// the list of those examples, and how much of a long thread went with it.
import { useId, useState } from 'react';

import type { ConversationContext } from '../../core/generation/generation';
import { foldedSql } from './ThreadPanel';

export function examplesSummary(count: number): string {
  return `${count} ${count === 1 ? 'example' : 'examples'} from your history`;
}

export function ConversationLine({ context }: { context: ConversationContext | null }) {
  const [open, setOpen] = useState(false);
  const listId = useId();
  if (context === null) return null;
  const { examples, threadSent, threadTotal } = context;
  const threadCut = threadSent < threadTotal;
  if (examples.length === 0 && !threadCut) return null;
  return (
    <div className="conversation-line">
      {examples.length > 0 ? (
        <button
          type="button"
          className="conversation-line-summary"
          aria-expanded={open}
          aria-controls={listId}
          onClick={() => setOpen(!open)}
        >
          {examplesSummary(examples.length)}
        </button>
      ) : null}
      {threadCut ? (
        <span className="conversation-line-note">
          {`Only the newest ${threadSent} of the thread's ${threadTotal} questions fit the model's window`}
        </span>
      ) : null}
      {open && examples.length > 0 ? (
        <ol className="conversation-line-list" id={listId} aria-label="Examples given to the model">
          {examples.map((example, index) => (
            <li key={index}>
              <span className="conversation-line-question">{example.question}</span>
              <span className="conversation-line-sql" title={example.sql}>
                {foldedSql(example.sql)}
              </span>
            </li>
          ))}
        </ol>
      ) : null}
    </div>
  );
}
