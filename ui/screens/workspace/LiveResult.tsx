// The result under the forms: what ran, the grid as rows arrive, export and
// copy with what became of them; or a quiet hint before the first run.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { chartSourceOf } from '../../core/charts/chartSource';
import { errorMessage, logError } from '../../core/common/log';
import { QueryResult, redrawStore } from '../../core/results/queryResult';
import { exportImage, exportResult, type ExportFormat, type ImageFormat } from '../../core/results/resultExport';
import { blockRefusal, blockText, clipboardRefusal, plainText, type Block } from '../../core/results/resultFormats';
import { shell } from '../../core/bridge/shell';
import { LogoMark } from '../../controls/icons';
import { ExportMenu } from '../results/ResultMenus';
import { prepareChart, releaseChart, ResultChart, ResultViewSwitch, type ChartImages, type ResultView } from '../results/ResultChart';
import { ResultsGrid, type CopyRequest, type ShownOrder } from '../results/ResultsGrid';

export function EmptyState() {
  return (
    <div className="empty-state">
      <LogoMark size={24} />
      <p>Once you execute a query, results will appear here.</p>
    </div>
  );
}

export interface ShownResult {
  result: QueryResult;
  // Each result gets a grid of its own, so dragged widths start over.
  serial: number;
}

const wholeNumber = new Intl.NumberFormat('en-US');

function formatDuration(milliseconds: number): string {
  return milliseconds < 1000 ? `${Math.round(milliseconds)} ms` : `${(milliseconds / 1000).toFixed(2)} s`;
}

// What ran, how many rows and how long: the line above the grid.
export function resultSummary(result: QueryResult): string {
  const { end, rowCount, columns, elapsedMs } = result;
  const parts: string[] = [];
  if (end?.cut) {
    parts.push(`Showing the first ${wholeNumber.format(rowCount)} rows`);
  } else if (end && columns?.length === 0) {
    if (end.command) parts.push(end.command);
  } else {
    parts.push(`${wholeNumber.format(rowCount)} ${rowCount === 1 ? 'row' : 'rows'}`);
  }
  if (end?.several) parts.push(`${wholeNumber.format(end.several.statements)} statements ran; showing the result of the first`);
  if (elapsedMs !== null) parts.push(formatDuration(elapsedMs));
  return parts.join(' · ');
}

// The selected cells as text on the clipboard: tab-separated cells (with the
// header when whole rows are selected) paste into a spreadsheet as cells.
async function copyCells(result: QueryResult, { format, rowIndexes, columnIndexes, wholeRows }: CopyRequest): Promise<void> {
  const columns = result.columns ?? [];
  const block: Block = { columns: columnIndexes.map((index) => columns[index] ?? ''), columnIndexes, rowIndexes, cell: result.value };
  if (format !== 'value') {
    const refusal = blockRefusal(block);
    if (refusal !== null) throw new Error(refusal);
  }
  const text =
    format === 'value'
      ? plainText(result.value(rowIndexes[0] ?? 0, columnIndexes[0] ?? 0))
      : blockText(block, format, format !== 'tsv' || wholeRows);
  const refusal = clipboardRefusal(text);
  if (refusal !== null) throw new Error(refusal);
  await shell.clipboard.writeText(text);
}

// What became of the last export or failed copy, shown beside the Export button.
type ResultNote = { kind: 'busy' | 'done' | 'failed'; text: string; of: 'export' | 'copy' } | null;

function useResultNote(result: QueryResult) {
  const [note, setNote] = useState<ResultNote>(null);
  const exportAs = async (format: ExportFormat) => {
    setNote({ kind: 'busy', text: 'Exporting...', of: 'export' });
    try {
      const path = await exportResult(result, format);
      setNote(path === null ? null : { kind: 'done', text: `Exported to ${path}`, of: 'export' });
    } catch (error) {
      setNote({ kind: 'failed', text: `Export failed: ${errorMessage(error)}`, of: 'export' });
    }
  };
  const saveChart = async (format: ImageFormat, images: ChartImages | null) => {
    setNote({ kind: 'busy', text: 'Saving...', of: 'export' });
    try {
      if (images === null) throw new Error('the chart is not drawn yet');
      const path = await exportImage(format, format === 'png' ? images.png() : images.svg());
      setNote(path === null ? null : { kind: 'done', text: `Saved to ${path}`, of: 'export' });
    } catch (error) {
      setNote({ kind: 'failed', text: `Saving the chart failed: ${errorMessage(error)}`, of: 'export' });
    }
  };
  // The chart as a PNG image on the clipboard, drawn as "Save chart as PNG" draws it.
  const copyChart = async (images: ChartImages | null) => {
    try {
      if (images === null) throw new Error('the chart is not drawn yet');
      await shell.clipboard.writeImage(images.png());
      setNote({ kind: 'done', text: 'Chart copied', of: 'copy' });
    } catch (error) {
      setNote({ kind: 'failed', text: `Copy failed: ${errorMessage(error)}`, of: 'copy' });
    }
  };
  // A copy that went through says nothing, but takes away the failure of the one before.
  const copy = async (request: CopyRequest) => {
    try {
      await copyCells(result, request);
      setNote((shown) => (shown?.of === 'copy' ? null : shown));
    } catch (error) {
      logError('Copying to the clipboard failed', error);
      setNote((shown) =>
        shown?.kind === 'busy' ? shown : { kind: 'failed', text: `Copy failed: ${errorMessage(error)}`, of: 'copy' },
      );
    }
  };
  return { note, exportAs, saveChart, copyChart, copy };
}

// The result as a chart, once all its rows are in. The grid stays as it was
// beside it (its scroll and sort), one click away.
function ChartOfResult({
  result,
  order,
  images,
}: {
  result: QueryResult;
  order: ShownOrder | null;
  images: RefObject<ChartImages | null>;
}) {
  if (result.end === null) return <p className="chart-message">The chart is drawn once all rows are in.</p>;
  if (result.end.error !== null) return <p className="chart-message">The query failed: there is nothing to chart.</p>;
  return <ResultChart source={chartSourceOf(result)} order={order} cut={result.end.cut} images={images} />;
}

// The result as it arrives: the first rows at once, more as they come, the
// end at once.
export function LiveResult({
  result,
  exportOpen,
  onExportOpenChange,
  view = 'grid',
  onViewChange = () => {},
}: {
  result: QueryResult;
  exportOpen: boolean;
  onExportOpenChange: (open: boolean) => void;
  view?: ResultView;
  onViewChange?: (view: ResultView) => void;
}) {
  const redraws = useMemo(() => redrawStore(result), [result]);
  useSyncExternalStore(redraws.subscribe, redraws.getSnapshot);
  const columns = result.columns ?? [];
  const notes = useResultNote(result);
  const [order, setOrder] = useState<ShownOrder | null>(null);
  const images = useRef<ChartImages | null>(null);
  // The whole result, once it is all in.
  const exportable = result.end !== null && result.end.error === null && columns.length > 0;
  // The kept chart shows this result at most while it is on the screen.
  useEffect(() => () => releaseChart(), [result]);
  const prepare = () => prepareChart(exportable ? chartSourceOf(result) : null);
  return (
    <div className="workspace-result">
      <div className="result-bar">
        <ResultViewSwitch view={view} onChange={onViewChange} onPrepareChart={prepare} />
        <div className="result-summary" aria-live="polite">
          {resultSummary(result)}
        </div>
        {notes.note && (
          <div className={`result-note result-note--${notes.note.kind}`} role="status">
            {notes.note.text}
          </div>
        )}
        <ExportMenu
          open={exportOpen && exportable}
          onOpenChange={onExportOpenChange}
          disabled={!exportable || notes.note?.kind === 'busy'}
          onExport={(format) => void notes.exportAs(format)}
          onSaveChart={view === 'chart' ? (format) => void notes.saveChart(format, images.current) : undefined}
          onCopyChart={view === 'chart' ? () => void notes.copyChart(images.current) : undefined}
        />
      </div>
      <div className="result-view" hidden={view !== 'grid'}>
        <ResultsGrid
          columns={columns}
          cell={result.value}
          rowCount={result.rowCount}
          types={result.types}
          onCopy={(request) => void notes.copy(request)}
          onOrderChange={setOrder}
        />
      </div>
      {view === 'chart' && <ChartOfResult result={result} order={order} images={images} />}
    </div>
  );
}
