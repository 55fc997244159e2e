// A whole result to a file the user names in the save dialog: CSV (RFC 4180,
// UTF-8, a header line) or JSON (an array of objects, bigints exact). The
// text goes to the host a part at a time, each part made between two writes,
// so the page stays responsive and never holds the whole file as one text.
import type { QueryResult } from './queryResult';
import { blockPieces, type TextFormat } from './resultFormats';
import { shell, type ExportFile } from '../bridge/shell';

export type ExportFormat = Extract<TextFormat, 'csv' | 'json'>;

export interface ExportFiles {
  begin(options: { title?: string; suggestedName?: string }): Promise<ExportFile | null>;
  write(id: string, text: string): Promise<void>;
  finish(id: string): Promise<void>;
  cancel(id: string): Promise<void>;
}

// Characters per write: small enough for a quick turn of the page between
// parts, large enough that a big result takes few round trips.
export const EXPORT_PART_LENGTH = 1024 * 1024;

// A piece cut to parts of at most EXPORT_PART_LENGTH characters: one row
// holding a value of a hundred megabytes would otherwise go to the host as one
// message, past the size a message may have. A cut never falls between the
// two halves of a surrogate pair.
function* partsOf(piece: string): Generator<string> {
  for (let start = 0; start < piece.length; ) {
    let end = Math.min(piece.length, start + EXPORT_PART_LENGTH);
    const last = piece.charCodeAt(end - 1);
    if (end < piece.length && last >= 0xd800 && last < 0xdc00) end -= 1;
    yield piece.slice(start, end);
    start = end;
  }
}

// The path written, or null when the user cancelled the dialog. A failure
// removes what was written so far and leaves any file of that name as it was.
export async function exportResult(
  result: Pick<QueryResult, 'columns' | 'rowCount' | 'value'>,
  format: ExportFormat,
  files: ExportFiles = shell.export,
): Promise<string | null> {
  const columns = result.columns ?? [];
  const chosen = await files.begin({ title: 'Export', suggestedName: `result.${format}` });
  if (chosen === null) return null;
  // Every row, in the order the result came in.
  const rowIndexes = new Uint32Array(result.rowCount);
  for (let row = 0; row < rowIndexes.length; row += 1) rowIndexes[row] = row;
  const block = { columns, columnIndexes: columns.map((_, index) => index), rowIndexes, cell: result.value };
  try {
    let part: string[] = [];
    let length = 0;
    for (const piece of blockPieces(block, format, true)) {
      if (piece.length > EXPORT_PART_LENGTH) {
        if (length > 0) await files.write(chosen.id, part.join(''));
        part = [];
        length = 0;
        for (const cut of partsOf(piece)) await files.write(chosen.id, cut);
        continue;
      }
      part.push(piece);
      length += piece.length;
      if (length >= EXPORT_PART_LENGTH) {
        await files.write(chosen.id, part.join(''));
        part = [];
        length = 0;
      }
    }
    if (length > 0) await files.write(chosen.id, part.join(''));
    await files.finish(chosen.id);
    return chosen.path;
  } catch (error) {
    await files.cancel(chosen.id).catch(() => undefined);
    throw error;
  }
}

// An image of a chart: SVG as text, PNG as its bytes in base64.
export type ImageFormat = 'png' | 'svg';
export type ImageFiles = ExportFiles & {
  writeBase64(id: string, base64: string): Promise<void>;
};

// An image to a file the user names, whole or not at all, in parts of at
// most EXPORT_PART_LENGTH characters (a multiple of 4: each part of base64
// stands for whole bytes). The path written, or null when cancelled.
export async function exportImage(
  format: ImageFormat,
  content: string,
  files: ImageFiles = shell.export,
): Promise<string | null> {
  const chosen = await files.begin({ title: 'Save chart', suggestedName: `chart.${format}` });
  if (chosen === null) return null;
  try {
    for (const part of partsOf(content)) {
      if (format === 'png') await files.writeBase64(chosen.id, part);
      else await files.write(chosen.id, part);
    }
    await files.finish(chosen.id);
    return chosen.path;
  } catch (error) {
    await files.cancel(chosen.id).catch(() => undefined);
    throw error;
  }
}
