import { describe, expect, it } from 'vitest';

import { exactInteger, ResultLineReader } from './resultDocument';

describe('ResultLineReader', () => {
  it('reads the columns, rows in column order and the end; duplicate names keep their own values', () => {
    const reader = new ResultLineReader();
    expect(reader.read('{"columns":["name","name","n"],"bigints":[]}')).toEqual({
      kind: 'columns',
      columns: ['name', 'name', 'n'],
    });
    expect(reader.read('{"rows":[["Ada","Bach",null],["x","y",1.5]]}')).toEqual({
      kind: 'rows',
      rows: [
        ['Ada', 'Bach', null],
        ['x', 'y', 1.5],
      ],
    });
    expect(reader.read('{"error":null,"cut":true,"command":null}')).toEqual({
      kind: 'end',
      end: { error: null, cut: true, command: null },
    });
  });

  it('makes exact integers of the bigint columns alone; long digit runs elsewhere stay texts', () => {
    const reader = new ResultLineReader();
    reader.read('{"columns":["id","md5","big"],"bigints":[0,2]}');
    const md5 = '0cc175b9c0f1b6a831c399e269772661';
    expect(reader.read(`{"rows":[["7","${md5}","9223372036854775807"],[null,"12345678901234567890","-9007199254740993"]]}`)).toEqual({
      kind: 'rows',
      rows: [
        [7, md5, 9223372036854775807n],
        [null, '12345678901234567890', -9007199254740993n],
      ],
    });
  });

  it.each([
    ['-9007199254740991', -9007199254740991],
    ['9007199254740992', 9007199254740992n],
    ['0', 0],
  ])('exactInteger(%s)', (digits, value) => {
    expect(exactInteger(digits)).toBe(value);
  });

  it('gives the end of a run that failed before any column', () => {
    expect(new ResultLineReader().read('{"error":"boom","cut":false,"command":null}')).toEqual({
      kind: 'end',
      end: { error: 'boom', cut: false, command: null },
    });
  });

  it.each([
    '[]',
    '{"columns":"a","bigints":[]}',
    '{"columns":["a"],"bigints":[1]}',
    '{"error":null}',
  ])('refuses %s', (line) => {
    expect(() => new ResultLineReader().read(line)).toThrow(/result document/);
  });

  it('refuses a row of the wrong width', () => {
    const reader = new ResultLineReader();
    reader.read('{"columns":["a","b"],"bigints":[]}');
    expect(() => reader.read('{"rows":[[1]]}')).toThrow(/result document/);
  });

  it('fails on a line that is not JSON', () => {
    expect(() => new ResultLineReader().read('')).toThrow(SyntaxError);
  });
});
