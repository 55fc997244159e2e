import { describe, expect, test } from 'vitest';

import { MAX_MESSAGE_BYTES } from '../bridge/messageLimits';
import { rowsReader, type ResultRow } from './resultDocument';
import {
  blockRefusal,
  blockText,
  clipboardRefusal,
  longValueSize,
  PREVIEW_LENGTH,
  previewText,
  sizeText,
  uniqueKeys,
  utf8Size,
  type Block,
} from './resultFormats';

const columns = ['id', 'note', 'big', 'note'];
const rows: ResultRow[] = [
  [1, 'plain', 9007199254740993n, 'x'],
  [2, 'a, "quoted"\r\nsecond line', null, 'tab\there'],
  [3, null, -12345678901234567890n, ''],
  [4.5, 'pipe | and \\', 0, 'true'],
];

function block(rowIndexes: number[] = [0, 1, 2, 3], columnIndexes: number[] = [0, 1, 2, 3]): Block {
  return { columns: columnIndexes.map((i) => columns[i] as string), columnIndexes, rowIndexes, cell: rowsReader(rows) };
}

// RFC 4180 read back, independent of the writer: quoted fields, doubled quotes, CRLF.
function readCsv(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i += 1;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      record.push(field);
      records.push(record);
      record = [];
      field = '';
      i += 1;
    } else field += c;
  }
  expect(field).toBe('');
  return records;
}

describe('copy and export formats', () => {
  test('CSV reads back to the same values: quotes, commas, line breaks, NULL as an empty field, bigints whole', () => {
    expect(readCsv(blockText(block(), 'csv'))).toEqual([
      ['id', 'note', 'big', 'note'],
      ['1', 'plain', '9007199254740993', 'x'],
      ['2', 'a, "quoted"\r\nsecond line', '', 'tab\there'],
      ['3', '', '-12345678901234567890', ''],
      ['4.5', 'pipe | and \\', '0', 'true'],
    ]);
  });

  test('TSV has one line per row and one cell per value, so it pastes as cells', () => {
    const text = blockText(block(), 'tsv');
    expect(text.split('\n').map((line) => line.split('\t'))).toEqual([
      ['id', 'note', 'big', 'note'],
      ['1', 'plain', '9007199254740993', 'x'],
      ['2', 'a, "quoted" second line', '', 'tab here'],
      ['3', '', '-12345678901234567890', ''],
      ['4.5', 'pipe | and \\', '0', 'true'],
      [''],
    ]);
    expect(blockText(block([1], [2, 3]), 'tsv', false)).toBe('\ttab here\n');
  });

  test('JSON is an array of objects with exact bigints, null for NULL, and columns of one name kept apart', () => {
    const text = blockText(block([0, 2]), 'json');
    expect(text).toContain('"big":9007199254740993');
    expect(text).toContain('"big":-12345678901234567890');
    const parsed = JSON.parse(text) as Record<string, unknown>[];
    expect(parsed).toEqual([
      { id: 1, note: 'plain', big: 9007199254740992, note_2: 'x' },
      { id: 3, note: null, big: -12345678901234567000, note_2: '' },
    ]);
    expect(JSON.parse(blockText(block([]), 'json'))).toEqual([]);
  });

  test('a Markdown table escapes pipes and keeps line breaks as <br>', () => {
    expect(blockText(block([1, 3], [0, 1]), 'markdown')).toBe(
      '| id | note |\n| --- | --- |\n| 2 | a, "quoted"<br>second line |\n| 4.5 | pipe \\| and \\\\ |\n',
    );
  });

  test('the rows come in the order given, as a sorted view shows them', () => {
    expect(blockText(block([3, 0], [0]), 'tsv', false)).toBe('4.5\n1\n');
  });

  test.each([
    [['a', 'b'], ['a', 'b']],
    [['name', 'name', 'name'], ['name', 'name_2', 'name_3']],
    [['x', 'x_2', 'x'], ['x', 'x_2', 'x_3']],
  ])('unique keys for %j', (names, keys) => {
    expect(uniqueKeys(names)).toEqual(keys);
  });
});

test('a copy too large for one message to the host is refused before it is sent, with what to do instead', () => {
  expect(clipboardRefusal('a\tb\n')).toBeNull();
  expect(clipboardRefusal('x'.repeat(MAX_MESSAGE_BYTES - 1024))).toBeNull();
  expect(clipboardRefusal('x'.repeat(MAX_MESSAGE_BYTES))).toBe(
    'the selection is more than 64 MiB of text; export the result instead',
  );
  // A block is refused on its values' length, before its text is made.
  const huge = 'x'.repeat(MAX_MESSAGE_BYTES);
  const hugeBlock = { columns: ['v'], columnIndexes: [0], rowIndexes: [0], cell: rowsReader([[huge]]) };
  expect(blockRefusal(hugeBlock)).toBe('the selection is more than 64 MiB of text; export the result instead');
  expect(blockRefusal(block())).toBeNull();
});

describe('a long value in the grid', () => {
  const hundredMegabytes = 'x'.repeat(100 * 1024 * 1024);

  test('shows its start on one line, and its size beside it', () => {
    const long = `first line\n${'y'.repeat(PREVIEW_LENGTH)}`;
    expect(previewText(long)).toBe(`first line ${'y'.repeat(PREVIEW_LENGTH - 11)}`);
    expect(longValueSize(long)).toBe('2.9 KB');
    expect(previewText(hundredMegabytes)).toHaveLength(PREVIEW_LENGTH);
    expect(longValueSize(hundredMegabytes)).toBe('100 MB');
  });

  test.each<[string, string | number | null, string | null]>([
    ['a short text', 'short', null],
    ['a text of exactly the preview length', 'z'.repeat(PREVIEW_LENGTH), null],
    ['a number', 12.5, null],
    ['NULL', null, null],
    ['two bytes a character in UTF-8', 'é'.repeat(10_240), '20 KB'],
  ])('%s has %s for its size', (_name, value, size) => {
    expect(longValueSize(value)).toBe(size);
  });

  test.each([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [3277, '3.2 KB'],
    [10 * 1024, '10 KB'],
    [1536 * 1024, '1.5 MB'],
    [100 * 1024 * 1024, '100 MB'],
    [3 * 1024 ** 3, '3 GB'],
  ])('sizeText(%i) is %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  test('the UTF-8 size counts surrogate pairs whole, also across the pieces it is counted in', () => {
    // 65,535 ASCII characters put the next pair's halves on both sides of a piece's end.
    const text = `${'a'.repeat(65_535)}😀${'é'.repeat(3)}`;
    expect(utf8Size(text)).toBe(65_535 + 4 + 6);
    expect(utf8Size(text)).toBe(new TextEncoder().encode(text).length);
  });
});
