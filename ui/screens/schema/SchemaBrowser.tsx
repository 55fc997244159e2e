// The schema browser: a side panel listing the held catalogue's schemas,
// tables and views, and their columns with types, keys, NOT NULL, enum labels
// and comments. A filter narrows it; only the rows in view are drawn, so it
// stays quick on tens of thousands of tables. A click puts the name into the
// SQL editor; a double click on a table, a query of its first rows. A table
// can be pinned for the prompt, and its first rows previewed. The panel's
// right edge sets its width.
import './SchemaBrowser.css';

import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import type { SchemaCatalog } from '../../core/schema/schemaCatalog';
import { insertedName, previewQuery, treeRows, visibleWindow, type TreeRow } from '../../core/schema/schemaTree';
import { Button } from '../../controls/Button';
import { PANEL_WIDTH } from './browserPanel';

const ROW_HEIGHT = 24;

export interface SchemaBrowserProps {
  // The held catalogue, or null while none is.
  catalog: SchemaCatalog | null;
  // Reads the catalogue; a failure is the caller's to show.
  onRead: () => void;
  reading: boolean;
  // `replacing`: the text just inserted that this one takes the place of.
  onInsert: (text: string, replacing?: string) => void;
  // Tables always sent to the model, by qualified name; null without a connection.
  pinned: ReadonlySet<string> | null;
  onPin: (table: string, pinned: boolean) => void;
  // Runs the table's first rows, read-only.
  onPreview: (query: string, table: string) => void;
  width: number;
  onWidth: (width: number) => void;
}

// Arrow keys on the edge move it this far; with Shift, further.
const KEY_STEP = 16;
const KEY_STEP_LARGE = 64;

// The edge between the panel and the workspace: dragged, or moved with the
// arrow keys once focused, as a window splitter is.
function PanelEdge({ width, onWidth }: { width: number; onWidth: (width: number) => void }) {
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    drag.current = { startX: event.clientX, startWidth: width };
    event.currentTarget.setPointerCapture(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (drag.current) onWidth(drag.current.startWidth + event.clientX - drag.current.startX);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const next =
      event.key === 'ArrowLeft' ? width - step
      : event.key === 'ArrowRight' ? width + step
      : event.key === 'Home' ? PANEL_WIDTH.min
      : event.key === 'End' ? PANEL_WIDTH.max
      : null;
    if (next === null) return;
    event.preventDefault();
    onWidth(next);
  };
  return (
    <div
      className="schema-browser__edge"
      role="separator"
      aria-orientation="vertical"
      aria-label="Schema browser width"
      aria-valuenow={width}
      aria-valuemin={PANEL_WIDTH.min}
      aria-valuemax={PANEL_WIDTH.max}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={() => (drag.current = null)}
      onPointerCancel={() => (drag.current = null)}
      onKeyDown={onKeyDown}
    />
  );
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

export function SchemaBrowser({ catalog, onRead, reading, onInsert, pinned, onPin, onPreview, width, onWidth }: SchemaBrowserProps) {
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
    <aside className="schema-browser" aria-label="Schema" style={{ width }}>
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
                {row.kind === 'table' ? <TableActions row={row} pinned={pinned} onPin={onPin} onPreview={onPreview} /> : null}
              </div>
            ))}
          </div>
        </div>
      )}
      <PanelEdge width={width} onWidth={onWidth} />
    </aside>
  );
}

function TableActions({
  row,
  pinned,
  onPin,
  onPreview,
}: {
  row: Extract<TreeRow, { kind: 'table' }>;
  pinned: ReadonlySet<string> | null;
  onPin: (table: string, pinned: boolean) => void;
  onPreview: (query: string, table: string) => void;
}) {
  const isPinned = pinned?.has(row.key) ?? false;
  return (
    <span className="schema-row__actions">
      <button
        type="button"
        className="schema-row__action schema-row__action--preview"
        tabIndex={-1}
        title="Preview rows: the first 100, read-only"
        aria-label={`Preview rows of ${row.name}`}
        onClick={() => onPreview(previewQuery(row), row.name)}
      />
      {pinned !== null ? (
        <button
          type="button"
          className={`schema-row__action schema-row__action--pin${isPinned ? ' schema-row__action--on' : ''}`}
          tabIndex={-1}
          title={isPinned ? 'Unpin: sent to the model only when it fits the question' : 'Pin: always sent to the model'}
          aria-label={`${isPinned ? 'Unpin' : 'Pin'} ${row.name}`}
          aria-pressed={isPinned}
          onClick={() => onPin(row.key, !isPinned)}
        />
      ) : null}
    </span>
  );
}
