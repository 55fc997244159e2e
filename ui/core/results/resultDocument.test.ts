import { describe, expect, it, test } from 'vitest';

import { LONG_VALUE_LENGTH, WALKED_LINE_LENGTH, walkBatchLine, worthWalking } from './longLines';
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
    ['a failure to connect', '{"error":"timeout","cut":false,"command":null,"connectFailed":true}', { error: 'timeout', connectFailed: true }],
    [
      'several result sets',
      '{"error":null,"cut":false,"command":null,"statements":3,"resultSets":2}',
      { error: null, several: { statements: 3, resultSets: 2 } },
    ],
    ['counts that are no counts', '{"error":null,"cut":false,"command":null,"statements":"3","resultSets":2.5}', { error: null }],
    ['one result set', '{"error":null,"cut":false,"command":null,"statements":3,"resultSets":1}', { error: null }],
  ])('reads the end of %s', (_case, line, end) => {
    expect(new ResultLineReader().read(line)).toEqual({ kind: 'end', end: { cut: false, command: null, ...end } });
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

describe('long batch lines, walked without JSON.parse', () => {
  // The worker's batch lines, each read the same walked as parsed.
  test.each([
    ['texts without escapes', '{"count":2,"values":[["a","bc"],["","d e"]]}'],
    ['escapes of every kind', String.raw`{"count":1,"values":[["q\"b\\s\/n\nt\tr\rf\fb\bu\u00e9\u0000 \\"]]}`],
    ['a text ending in an escaped backslash', String.raw`{"count":2,"values":[["end\\","next"]]}`],
    ['texts beyond ASCII', '{"count":1,"values":[["naïve ☃ 😀"]]}'],
    ['numbers, flags and NULL', '{"count":4,"values":[[0,-12.5,2.5e-7,1e21],[true,false,null,null]]}'],
    ['bigint digits as texts', '{"count":1,"values":[["9223372036854775807"]]}'],
    ['no columns', '{"count":3,"values":[]}'],
    ['no rows', '{"count":0,"values":[[],[]]}'],
  ])('%s', (_name, line) => {
    expect(walkBatchLine(line)).toEqual(JSON.parse(line));
  });

  test.each([
    ['spaces JSON allows', '{"count": 1,"values":[[1]]}'],
    ['other keys', '{"count":1,"values":[[1]],"more":true}'],
    ['keys in another order', '{"values":[[1]],"count":1}'],
    ['an unclosed text', '{"count":1,"values":[["abc]]}'],
    ['a bad escape', String.raw`{"count":1,"values":[["a\qb"]]}`],
    ['a word that is no value', '{"count":1,"values":[[nul]]}'],
    ['a number JSON does not have', '{"count":1,"values":[[01]]}'],
    ['a missing bracket', '{"count":1,"values":[[1]}'],
  ])('leaves a line with %s to JSON.parse', (_name, line) => {
    expect(walkBatchLine(line)).toBeNull();
  });

  test.each([
    ['a short line', false, '{"count":1,"values":[["abc"]]}', 1],
    ['one value of a megabyte', true, JSON.stringify({ count: 1, values: [['x'.repeat(1 << 20)]] }), 1],
    ['texts of some kilobytes', true, JSON.stringify({ count: 100, values: [Array(100).fill('y'.repeat(3000))] }), 1],
    ['many short values', false, JSON.stringify({ count: 10_000, values: [Array(10_000).fill(12345.5), Array(10_000).fill('name')] }), 2],
    ['a line of another form', false, `{"values":[["${'z'.repeat(WALKED_LINE_LENGTH)}"]],"count":1}`, 1],
  ])('%s: walked %s', (_name, walked, line, width) => {
    expect(worthWalking(line, width)).toBe(walked);
  });

  test('a batch of one value of many megabytes reads as JSON.parse would read it', () => {
    const reader = new ResultLineReader();
    reader.read('{"columns":["big","n"],"bigints":[1]}');
    const big = `${'x'.repeat(8 * 1024 * 1024)}"quoted"\n`;
    const line = JSON.stringify({ count: 2, values: [[big, 'small'], ['9007199254740993', null]] });
    expect(reader.read(line)).toEqual({
      kind: 'rows',
      count: 2,
      values: [
        [big, 'small'],
        [9007199254740993n, null],
      ],
    });
    // Off the worker's form, the line still reads, through JSON.parse.
    const long = 'y'.repeat(LONG_VALUE_LENGTH * WALKED_LINE_LENGTH);
    expect(reader.read(`{"values":[["${long}"],[1]],"count":1}`)).toMatchObject({ count: 1 });
    expect(() => reader.read(`{"count":1,"values":[["${long}],[1]]}`)).toThrow(SyntaxError);
  });
});
