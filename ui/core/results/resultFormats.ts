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
export function clipboardRefusal(text: string): string | null {
  if (text.length <= MAX_MESSAGE_BYTES - 1024) return null;
  return `the selection is more than ${MAX_MESSAGE_BYTES / (1024 * 1024)} MiB of text; export the result instead`;
}

// A value on one line: line breaks and tabs become spaces. The grid shows
// cells so, and tab-separated text needs it, since a tab or line break inside
// a value would break the cell apart.
export function oneLineText(value: ResultValue | undefined): string {
  return plainText(value).replace(/\r\n|[\r\n\t]/g, ' ');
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
