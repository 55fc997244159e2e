// Under the question box: how much of the database the last prompt told the
// model about ("14 of 881 tables"), opening the list of tables, where each
// can be pinned so that it is always sent, or unpinned.
import { useId, useMemo, useState } from 'react';

import type { SchemaContext } from '../../core/generation/generation';
import { useConfig } from '../../core/hooks';
import { setPinned } from '../../core/settings/configManager';

// A database may hold thousands of tables: the list shows this many at a time, filtered.
const SHOWN = 200;

export function SchemaContextLine({ context, connectionId }: { context: SchemaContext | null; connectionId: string | null }) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const listId = useId();
  const pinnedByConnection = useConfig('pinnedTables');
  const pinned = useMemo(
    () => new Set(connectionId === null ? [] : (pinnedByConnection[connectionId] ?? [])),
    [pinnedByConnection, connectionId],
  );
  if (context === null || connectionId === null) return null;
  const sent = new Set(context.sent);
  const wanted = filter.trim().toLowerCase();
  // Pinned and sent tables first, each group in catalogue order.
  const rank = (name: string) => (pinned.has(name) ? 0 : sent.has(name) ? 1 : 2);
  const listed = context.all
    .filter((name) => wanted === '' || name.toLowerCase().includes(wanted))
    .sort((a, b) => rank(a) - rank(b));
  return (
    <div className="schema-context">
      <button
        type="button"
        className="schema-context-summary"
        aria-expanded={open}
        aria-controls={listId}
        onClick={() => setOpen(!open)}
      >
        {`${context.sent.length} of ${context.all.length} tables`}
      </button>
      {context.pinsLeftOut.length > 0 ? (
        <span className="schema-context-note">{`Pinned but too large to send: ${context.pinsLeftOut.join(', ')}`}</span>
      ) : null}
      {open ? (
        <div className="schema-context-list" id={listId}>
          {context.all.length > SHOWN ? (
            <input
              type="search"
              className="schema-context-filter"
              aria-label="Find a table"
              placeholder="Find a table"
              value={filter}
              onChange={(event) => setFilter(event.target.value)}
            />
          ) : null}
          <ul aria-label="Tables given to the model">
            {listed.slice(0, SHOWN).map((name) => (
              <li key={name} className={sent.has(name) ? 'sent' : 'not-sent'}>
                <span className="schema-context-name">{name}</span>
                <span className="schema-context-state">{sent.has(name) ? 'sent' : 'not sent'}</span>
                <button
                  type="button"
                  className="schema-context-pin"
                  aria-pressed={pinned.has(name)}
                  aria-label={`${pinned.has(name) ? 'Unpin' : 'Pin'} ${name}`}
                  onClick={() => setPinned(connectionId, name, !pinned.has(name))}
                >
                  {pinned.has(name) ? 'Unpin' : 'Pin'}
                </button>
              </li>
            ))}
          </ul>
          {listed.length > SHOWN ? <p className="schema-context-more">{`${listed.length - SHOWN} more: narrow the search`}</p> : null}
        </div>
      ) : null}
    </div>
  );
}
