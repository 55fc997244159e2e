// A block of a result as text for the clipboard or a file: tab-separated for
// pasting into a spreadsheet, CSV (RFC 4180), JSON and a Markdown table.
// Values keep the forms the worker gave them: a bigint keeps every digit.
import { MAX_MESSAGE_BYTES } from '../bridge/messageLimits';
import type { CellReader, ResultValue } from './resultDocument';

// Which cells: the rows in the order given (a sorted view's order) and the
// columns in result order.
export interface Block {
  columns: readonly string[];
  // Indexes into the result, one per column of the block.
  columnIndexes: readonly number[];
  rowIndexes: ArrayLike<number>;
  cell: CellReader;
}

export type TextFormat = 'tsv' | 'csv' | 'json' | 'markdown';

// A value as plain text; NULL has none.
export function plainText(value: ResultValue | undefined): string {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : String(value);
}

// Why a text cannot go to the clipboard, or null when it can: it goes to the
// host in one message, which has a size limit (with room left for the rest of
// the message). Said before the text is sent, so the user learns what to do.
const CLIPBOARD_LENGTH = MAX_MESSAGE_BYTES - 1024;
const tooLargeToCopy = `the selection is more than ${MAX_MESSAGE_BYTES / (1024 * 1024)} MiB of text; export the result instead`;

export function clipboardRefusal(text: string): string | null {
  return text.length <= CLIPBOARD_LENGTH ? null : tooLargeToCopy;
}

// The same refusal before a block's text is made, when its texts alone pass
// the limit: a value of a hundred megabytes is then never copied into a new
// text of that size only to be refused.
export function blockRefusal({ columnIndexes, rowIndexes, cell }: Block): string | null {
  let length = 0;
  for (let i = 0; i < rowIndexes.length; i += 1) {
    const row = rowIndexes[i] as number;
    for (const column of columnIndexes) {
      const value = cell(row, column);
      if (typeof value === 'string') length += value.length;
    }
    if (length > CLIPBOARD_LENGTH) return tooLargeToCopy;
  }
  return null;
}

// A value on one line: line breaks and tabs become spaces. The grid shows
// cells so, and tab-separated text needs it, since a tab or line break inside
// a value would break the cell apart.
export function oneLineText(value: ResultValue | undefined): string {
  return plainText(value).replace(/\r\n|[\r\n\t]/g, ' ');
}

// The most of a value the grid shows: at 12 px type, wider than any column
// can be dragged on a screen. A longer value shows its start and its size,
// so a cell never makes the page measure, lay out or copy a text of
// megabytes (the value itself stays whole for copies and exports).
export const PREVIEW_LENGTH = 3000;

// The size of a text in UTF-8, as the server counts it. Encoded a piece at a
// time into one small buffer, by the engine rather than a loop over characters.
const sizeEncoder = new TextEncoder();
const sizeBuffer = new Uint8Array(3 * 65536);
export function utf8Size(text: string): number {
  let bytes = 0;
  for (let start = 0; start < text.length; ) {
    let end = Math.min(text.length, start + 65536);
    // A piece never ends between the two halves of a surrogate pair.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last < 0xdc00) end -= 1;
    bytes += sizeEncoder.encodeInto(text.slice(start, end), sizeBuffer).written;
    start = end;
  }
  return bytes;
}

// "3.2 KB", "12 KB", "100 MB": binary units, as the size limit counts them.
export function sizeText(bytes: number): string {
  const units = ['bytes', 'KB', 'MB', 'GB'];
  let size = bytes;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  const shown = unit === 0 || size >= 10 ? String(Math.round(size)) : size.toFixed(1).replace(/\.0$/, '');
  return `${shown} ${units[unit]}`;
}

// The last long values' sizes: a redraw shows the same cells again, and a
// size takes a pass over the value. Kept by identity in a short list rather
// than a map, whose hashing could read a whole long text again.
const recentSizes: { value: string; size: string }[] = [];
const RECENT_SIZES = 64;

// The size of a value too long to show whole ("100 MB"), or null for one
// that shows whole.
export function longValueSize(value: ResultValue | undefined): string | null {
  if (typeof value !== 'string' || value.length <= PREVIEW_LENGTH) return null;
  for (const recent of recentSizes) if (recent.value === value) return recent.size;
  const size = sizeText(utf8Size(value));
  recentSizes.unshift({ value, size });
  if (recentSizes.length > RECENT_SIZES) recentSizes.pop();
  return size;
}

// What the grid shows of a value: on one line, and of a value longer than
// PREVIEW_LENGTH only its start (longValueSize says how much there is).
export function previewText(value: ResultValue | undefined): string {
  if (typeof value === 'string' && value.length > PREVIEW_LENGTH) return oneLineText(value.slice(0, PREVIEW_LENGTH));
  return oneLineText(value);
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled. NULL is an empty field.
export function csvField(value: ResultValue | undefined): string {
  const text = plainText(value);
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

// JSON text of one value; a bigint is written with every digit (JSON itself
// has no limit on a number's digits).
export function jsonValue(value: ResultValue | undefined): string {
  if (value === null || value === undefined) return 'null';
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'number' && !Number.isFinite(value)) return JSON.stringify(String(value));
  return JSON.stringify(value);
}

// Object keys for the columns: a name that comes again gets "_2", "_3", … so
// columns of the same name keep their own values.
export function uniqueKeys(columns: readonly string[]): string[] {
  const taken = new Set<string>();
  return columns.map((name) => {
    let key = name;
    for (let n = 2; taken.has(key); n += 1) key = `${name}_${n}`;
    taken.add(key);
    return key;
  });
}

function markdownField(value: string): string {
  return value.replace(/\\/g, '\\\\').replace(/\|/g, '\\|').replace(/\r\n|[\r\n]/g, '<br>');
}

// The block's text in pieces of a line or less, so a large one can go to a
// file a part at a time.
export function* blockPieces(block: Block, format: TextFormat, withHeader: boolean): Generator<string> {
  const { columns, columnIndexes, rowIndexes, cell } = block;
  const count = rowIndexes.length;
  switch (format) {
    case 'tsv':
    case 'csv': {
      const field = format === 'tsv' ? oneLineText : csvField;
      const separator = format === 'tsv' ? '\t' : ',';
      const end = format === 'tsv' ? '\n' : '\r\n';
      if (withHeader) yield columns.map(field).join(separator) + end;
      for (let i = 0; i < count; i += 1) {
        const row = rowIndexes[i] as number;
        yield columnIndexes.map((column) => field(cell(row, column))).join(separator) + end;
      }
      return;
    }
    case 'json': {
      const keys = uniqueKeys(columns).map((key) => JSON.stringify(key));
      yield '[';
      for (let i = 0; i < count; i += 1) {
        const row = rowIndexes[i] as number;
        const fields = columnIndexes.map((column, k) => `${keys[k]}:${jsonValue(cell(row, column))}`);
        yield `${i === 0 ? '\n' : ',\n'}  {${fields.join(',')}}`;
      }
      yield count === 0 ? ']\n' : '\n]\n';
      return;
    }
    case 'markdown': {
      yield `| ${columns.map(markdownField).join(' | ')} |\n`;
      yield `|${columns.map(() => ' --- ').join('|')}|\n`;
      for (let i = 0; i < count; i += 1) {
        const row = rowIndexes[i] as number;
        yield `| ${columnIndexes.map((column) => markdownField(plainText(cell(row, column)))).join(' | ')} |\n`;
      }
      return;
    }
  }
}

export function blockText(block: Block, format: TextFormat, withHeader = true): string {
  return [...blockPieces(block, format, withHeader)].join('');
}
