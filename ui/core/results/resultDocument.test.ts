import { describe, expect, it } from 'vitest';

import { exactInteger, ResultLineReader } from './resultDocument';

describe('ResultLineReader', () => {
  it('reads the columns, batches column by column and the end; duplicate names keep their own values', () => {
    const reader = new ResultLineReader();
    expect(reader.read('{"columns":["name","name","n"],"bigints":[]}')).toEqual({
      kind: 'columns',
      columns: ['name', 'name', 'n'],
    });
    expect(reader.read('{"count":2,"values":[["Ada","x"],["Bach","y"],[null,1.5]]}')).toEqual({
      kind: 'rows',
      count: 2,
      values: [
        ['Ada', 'x'],
        ['Bach', 'y'],
        [null, 1.5],
      ],
    });
    // A result of no columns still has rows (select from t).
    const none = new ResultLineReader();
    none.read('{"columns":[],"bigints":[]}');
    expect(none.read('{"count":3,"values":[]}')).toEqual({ kind: 'rows', count: 3, values: [] });
    expect(reader.read('{"error":null,"cut":true,"command":null}')).toEqual({
      kind: 'end',
      end: { error: null, cut: true, command: null },
    });
  });

  it('makes exact integers of the bigint columns alone; long digit runs elsewhere stay texts', () => {
    const reader = new ResultLineReader();
    reader.read('{"columns":["id","md5","big"],"bigints":[0,2]}');
    const md5 = '0cc175b9c0f1b6a831c399e269772661';
    const line = `{"count":2,"values":[["7",null],["${md5}","12345678901234567890"],["9223372036854775807","-9007199254740993"]]}`;
    expect(reader.read(line)).toEqual({
      kind: 'rows',
      count: 2,
      values: [
        [7, null],
        [md5, '12345678901234567890'],
        [9223372036854775807n, -9007199254740993n],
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

  it.each([
    ['too few columns', '{"count":1,"values":[[1]]}'],
    ['a column short of the count', '{"count":2,"values":[[1,2],[1]]}'],
    ['no count', '{"values":[[1],[2]]}'],
    ['a count that is not a whole number', '{"count":0.5,"values":[[],[]]}'],
    ['a column that is not an array', '{"count":1,"values":[[1],"2"]}'],
  ])('refuses a batch with %s', (_, line) => {
    const reader = new ResultLineReader();
    reader.read('{"columns":["a","b"],"bigints":[]}');
    expect(() => reader.read(line)).toThrow(/result document/);
  });

  it('fails on a line that is not JSON', () => {
    expect(() => new ResultLineReader().read('')).toThrow(SyntaxError);
  });
});
