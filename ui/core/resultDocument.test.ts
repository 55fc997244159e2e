import { describe, expect, it } from 'vitest';

import { parseExactJson, parseResultDocument, parserGivesSource } from './resultDocument';

describe('parseExactJson', () => {
  const text = '{"rows":[{"big":9223372036854775807,"neg":-9007199254740993,"safe":9007199254740991,' +
    '"float":1.2345678901234567e+25,"small":0.5,"digits":"12345678901234567890"}]}';

  // Node 20's JSON.parse does not give revivers the source text; browsers do.
  const parsers: [string, boolean][] = [
    ['with source text from the parser', true],
    ['with the fallback parser', false],
  ];
  it.each(parsers.filter(([, useSourceText]) => parserGivesSource || !useSourceText))('keeps every digit of long integers %s', (_case, useSourceText) => {
    const parsed = parseExactJson(text, useSourceText) as { rows: Record<string, unknown>[] };
    expect(parsed.rows[0]).toEqual({
      big: 9223372036854775807n,
      neg: -9007199254740993n,
      safe: 9007199254740991,
      float: 1.2345678901234567e25,
      small: 0.5,
      digits: '12345678901234567890',
    });
  });

  it.each([true, false].filter((useSourceText) => parserGivesSource || !useSourceText))('fails on the empty text like JSON.parse (source text %s)', (useSourceText) => {
    expect(() => parseExactJson('', useSourceText)).toThrow(SyntaxError);
    expect(() => parseExactJson('[1234567890123456789', useSourceText)).toThrow();
  });
});

describe('parseResultDocument', () => {
  it('gives columns and rows, or the error of an error document', () => {
    expect(parseResultDocument('{"columns":["a"],"rows":[{"a":null}],"error":null}')).toEqual({
      columns: ['a'],
      rows: [{ a: null }],
      error: null,
    });
    expect(parseResultDocument('{"columns":null,"rows":null,"error":"boom"}')).toEqual({
      columns: [],
      rows: [],
      error: 'boom',
    });
  });

  it.each(['[]', '{"columns":"a","rows":[],"error":null}', '{"columns":[],"rows":[1],"error":null}'])(
    'refuses %s',
    (text) => {
      expect(() => parseResultDocument(text)).toThrow(/result document/);
    },
  );
});
