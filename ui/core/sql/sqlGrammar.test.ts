import { describe, expect, it } from 'vitest';
import { sqlTokens, statementRanges } from './sqlGrammar';

const texts = (sql: string) => statementRanges(sql).map(({ from, to }) => sql.slice(from, to));

describe('statementRanges', () => {
  it.each([
    { what: 'plain statements', sql: 'SELECT 1;\nSELECT 2;', statements: ['SELECT 1;', 'SELECT 2;'] },
    { what: 'a semicolon in a string', sql: "SELECT 'a;b';SELECT 2", statements: ["SELECT 'a;b';", 'SELECT 2'] },
    { what: "an escaped quote in an E'' string", sql: "SELECT E'it\\'s; here';SELECT 2", statements: ["SELECT E'it\\'s; here';", 'SELECT 2'] },
    { what: 'a doubled quote', sql: "SELECT 'it''s; here';SELECT 2", statements: ["SELECT 'it''s; here';", 'SELECT 2'] },
    { what: 'a semicolon in a quoted name', sql: 'SELECT 1 AS "a;b";SELECT 2', statements: ['SELECT 1 AS "a;b";', 'SELECT 2'] },
    { what: 'a line comment between statements', sql: 'SELECT 1; -- not; this\nSELECT 2', statements: ['SELECT 1;', 'SELECT 2'] },
    { what: 'a comment inside a statement', sql: 'SELECT 1 -- a; b\n  + 1;SELECT 2', statements: ['SELECT 1 -- a; b\n  + 1;', 'SELECT 2'] },
    { what: 'a nested block comment', sql: 'SELECT /* a; /* b; */ c; */ 1;SELECT 2', statements: ['SELECT /* a; /* b; */ c; */ 1;', 'SELECT 2'] },
    { what: 'dollar quotes', sql: 'DO $$ BEGIN PERFORM 1; END $$;SELECT 2', statements: ['DO $$ BEGIN PERFORM 1; END $$;', 'SELECT 2'] },
    { what: 'tagged dollar quotes', sql: 'SELECT $fn$ a; $$ b; $fn$;SELECT 2', statements: ['SELECT $fn$ a; $$ b; $fn$;', 'SELECT 2'] },
    { what: 'empty statements', sql: ';;SELECT 1;;', statements: ['SELECT 1;'] },
    { what: 'nothing but a comment', sql: '-- only a note', statements: [] },
  ])('$what', ({ sql, statements }) => {
    expect(texts(sql)).toEqual(statements);
  });
});

describe('sqlTokens', () => {
  it('tells texts apart that differ in more than blanks', () => {
    expect(sqlTokens('select 1 - -1')).not.toEqual(sqlTokens('select 1 --1'));
    expect(sqlTokens("select 'a  b'")).not.toEqual(sqlTokens("select 'a b'"));
    expect(sqlTokens('select\n  1')).toEqual(sqlTokens('select 1'));
  });
});
