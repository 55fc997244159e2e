import { describe, expect, test } from 'vitest';

import { rowsReader, type ResultRow } from './resultDocument';
import { EXPORT_PART_LENGTH, exportImage, exportResult, type ExportFiles } from './resultExport';

// The host's export calls, kept in memory: what was written and how it ended.
function memoryFiles(failAtWrite = -1) {
  const calls: string[] = [];
  const parts: string[] = [];
  const files: ExportFiles = {
    begin: async () => {
      calls.push('begin');
      return { id: '7', path: '/home/user/result.csv' };
    },
    write: async (id, text) => {
      calls.push(`write ${id}`);
      if (parts.length === failAtWrite) throw new Error('No space left on device');
      parts.push(text);
    },
    finish: async (id) => void calls.push(`finish ${id}`),
    cancel: async (id) => void calls.push(`cancel ${id}`),
  };
  return { files, calls, parts };
}

function result(rows: ResultRow[], columns = ['id', 'note']) {
  return { columns, rowCount: rows.length, value: rowsReader(rows) };
}

describe('exporting a result', () => {
  test('the whole result goes out as CSV in parts no larger than needed, then is put in place', async () => {
    const note = 'x'.repeat(1000);
    const rows: ResultRow[] = Array.from({ length: 3000 }, (_, i) => [i, i === 5 ? null : note]);
    const { files, calls, parts } = memoryFiles();
    expect(await exportResult(result(rows), 'csv', files)).toBe('/home/user/result.csv');
    expect(parts.length).toBeGreaterThan(1);
    for (const part of parts.slice(0, -1)) expect(part.length).toBeLessThan(EXPORT_PART_LENGTH + 1100);
    const lines = parts.join('').split('\r\n');
    expect(lines).toHaveLength(3002);
    expect(lines[0]).toBe('id,note');
    expect(lines[6]).toBe('5,');
    expect(lines[3000]).toBe(`2999,${note}`);
    expect(calls.at(-1)).toBe('finish 7');
  });

  test('a value longer than a part goes out cut into parts, never between the halves of a character', async () => {
    // Three parts' worth of emoji, each two UTF-16 units, the first put off by one.
    const long = `a${'😀'.repeat(EXPORT_PART_LENGTH * 1.5)}`;
    const { files, parts } = memoryFiles();
    await exportResult(result([[1, 'short'], [2, long], [3, 'after']]), 'csv', files);
    for (const part of parts) {
      expect(part.length).toBeLessThanOrEqual(EXPORT_PART_LENGTH);
      // Neither begins with the second half of a pair nor ends with the first.
      expect(/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/.test(part)).toBe(false);
    }
    expect(parts.join('')).toBe(`id,note\r\n1,short\r\n2,${long}\r\n3,after\r\n`);
  });

  test('JSON keeps a bigint exact', async () => {
    const { files, parts } = memoryFiles();
    await exportResult(result([[12345678901234567890n, 'a']], ['big', 'big']), 'json', files);
    expect(parts.join('')).toBe('[\n  {"big":12345678901234567890,"big_2":"a"}\n]\n');
  });

  test('a cancelled dialog writes nothing', async () => {
    const { files, calls } = memoryFiles();
    files.begin = async () => null;
    expect(await exportResult(result([[1, 'a']]), 'csv', files)).toBeNull();
    expect(calls).toEqual([]);
  });

  test('a failed write removes the part written and says why', async () => {
    const rows: ResultRow[] = Array.from({ length: 3000 }, (_, i) => [i, 'y'.repeat(1000)]);
    const { files, calls } = memoryFiles(1);
    await expect(exportResult(result(rows), 'csv', files)).rejects.toThrow('No space left on device');
    expect(calls.at(-1)).toBe('cancel 7');
    expect(calls).not.toContain('finish 7');
  });
});

describe('saving a chart as an image', () => {
  test.each([
    { format: 'svg' as const, content: '<svg>' + 'x'.repeat(EXPORT_PART_LENGTH) + '</svg>', how: 'write' },
    { format: 'png' as const, content: 'iVBO'.repeat(EXPORT_PART_LENGTH / 2), how: 'writeBase64' },
  ])('$format goes out in parts by $how, then is put in place', async ({ format, content, how }) => {
    const { files, calls, parts } = memoryFiles();
    const images = { ...files, writeBase64: async (id: string, base64: string) => {
      calls.push(`writeBase64 ${id}`);
      parts.push(base64);
    } };
    expect(await exportImage(format, content, images)).toBe('/home/user/result.csv');
    expect(calls).toEqual(['begin', `${how} 7`, `${how} 7`, 'finish 7']);
    expect(parts.join('')).toBe(content);
    // Each part of base64 stands for whole bytes.
    if (format === 'png') for (const part of parts) expect(part.length % 4).toBe(0);
  });

  test('a failed write leaves nothing', async () => {
    const { files, calls } = memoryFiles(0);
    await expect(exportImage('svg', '<svg/>', { ...files, writeBase64: async () => {} })).rejects.toThrow('No space left on device');
    expect(calls).toEqual(['begin', 'write 7', 'cancel 7']);
  });
});
