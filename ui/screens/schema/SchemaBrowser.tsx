// The schema browser: a side panel listing the held catalogue's schemas,
// tables and views, and their columns with types, keys, NOT NULL, enum labels
// and comments. A filter narrows it; only the rows in view are drawn, so it
// stays quick on tens of thousands of tables. A click puts the name into the
// SQL editor; a double click on a table, a query of its first rows.
import './SchemaBrowser.css';

import { useEffect, useMemo, useRef, useState } from 'react';
import type { SchemaCatalog } from '../../core/schema/schemaCatalog';
import { insertedName, previewQuery, treeRows, visibleWindow, type TreeRow } from '../../core/schema/schemaTree';
import { Button } from '../../controls/Button';

const ROW_HEIGHT = 24;

export interface SchemaBrowserProps {
  // The held catalogue, or null while none is.
  catalog: SchemaCatalog | null;
  // Reads the catalogue; a failure is the caller's to show.
  onRead: () => void;
  reading: boolean;
  // `replacing`: the text just inserted that this one takes the place of.
  onInsert: (text: string, replacing?: string) => void;
}

function rowDetail(row: TreeRow): string {
  if (row.kind === 'schema') return `${row.tables}`;
  if (row.kind === 'table') return row.table.kind === 'table' ? '' : row.table.kind;
  const { column, keys } = row;
  return [column.type, column.notNull ? 'NOT NULL' : '', ...keys].filter((part) => part !== '').join(' · ');
}

function rowTitle(row: TreeRow): string | undefined {
  if (row.kind === 'table') return row.table.comment ?? undefined;
  if (row.kind !== 'column') return undefined;
  const parts = [row.column.comment, row.column.labels ? `One of: ${row.column.labels.join(', ')}` : null];
  const title = parts.filter((part) => part !== null).join('\n');
  return title === '' ? undefined : title;
}

function rowLabel(row: TreeRow): string {
  if (row.kind === 'schema') return row.schema;
  if (row.kind === 'table') return row.table.name;
  return row.column.name;
}

export function SchemaBrowser({ catalog, onRead, reading, onInsert }: SchemaBrowserProps) {
  const [filter, setFilter] = useState('');
  const [closed, setClosed] = useState<ReadonlySet<string>>(() => new Set());
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const list = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => (catalog ? treeRows(catalog, filter, closed, opened) : []), [catalog, filter, closed, opened]);

  useEffect(() => {
    const element = list.current;
    if (!element) return undefined;
    const observer = new ResizeObserver(() => setHeight(element.clientHeight));
    observer.observe(element);
    return () => observer.disconnect();
  }, [catalog]);

  const toggle = (row: TreeRow) => {
    const flip = (set: ReadonlySet<string>) => {
      const next = new Set(set);
      if (next.has(row.key)) next.delete(row.key);
      else next.add(row.key);
      return next;
    };
    if (row.kind === 'schema') setClosed(flip);
    if (row.kind === 'table') setOpened(flip);
  };

  const { first, last } = visibleWindow(rows.length, ROW_HEIGHT, scrollTop, height);

  return (
    <aside className="schema-browser" aria-label="Schema">
      <div className="schema-browser__header">
        <h2 className="schema-browser__title">Schema</h2>
        <Button className="schema-browser__refresh" disabled={reading} onClick={onRead}>
          {reading ? 'Reading...' : catalog ? 'Refresh schema' : 'Read schema'}
        </Button>
      </div>
      <input
        className="schema-browser__filter"
        type="search"
        placeholder="Filter tables and columns"
        aria-label="Filter tables and columns"
        value={filter}
        onChange={(event) => {
          setFilter(event.target.value);
          setScrollTop(0);
          if (list.current) list.current.scrollTop = 0;
        }}
      />
      {catalog === null ? (
        <p className="schema-browser__empty">The schema is read when a question is asked, or now with "Read schema".</p>
      ) : (
        <div className="schema-browser__list" ref={list} onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}>
          <div role="tree" aria-label="Schemas, tables and columns" style={{ height: rows.length * ROW_HEIGHT, position: 'relative' }}>
            {rows.slice(first, last).map((row, index) => (
              <div
                key={row.key}
                role="treeitem"
                aria-level={row.kind === 'schema' ? 1 : row.kind === 'table' ? 2 : 3}
                {...(row.kind !== 'column' ? { 'aria-expanded': row.open } : {})}
                aria-selected={false}
                className={`schema-row schema-row--${row.kind}`}
                style={{ top: (first + index) * ROW_HEIGHT, height: ROW_HEIGHT }}
                title={rowTitle(row)}
              >
                {row.kind !== 'column' ? (
                  <button
                    type="button"
                    className="schema-row__toggle"
                    tabIndex={-1}
                    aria-label={`${row.open ? 'Close' : 'Open'} ${rowLabel(row)}`}
                    onClick={() => toggle(row)}
                  >
                    {row.open ? '▾' : '▸'}
                  </button>
                ) : null}
                <button
                  type="button"
                  className="schema-row__name"
                  // The second click of a double click inserts nothing more:
                  // the double click's query takes the first one's place.
                  onClick={(event) => {
                    if (event.detail <= 1) onInsert(insertedName(row));
                  }}
                  onDoubleClick={() => {
                    if (row.kind === 'table') onInsert(previewQuery(row), insertedName(row));
                  }}
                >
                  {rowLabel(row)}
                </button>
                <span className="schema-row__detail">{rowDetail(row)}</span>
              </div>
            ))}
          </div>
        </div>
      )}
    </aside>
  );
}
