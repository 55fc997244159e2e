import { describe, expect, it } from 'vitest';
import { statementRanges } from './sqlGrammar';
import { runScopeText, runTarget, statementAt } from './statements';

describe('runTarget', () => {
  const three = "SELECT 'one;';\n-- the second\nSELECT $$two;$$;\nSELECT 3";
  const ranges = statementRanges(three);
  const cursorAt = (text: string) => ({ from: three.indexOf(text), to: three.indexOf(text) });

  it.each([
    { where: 'in the first statement', selection: cursorAt("'one"), sql: "SELECT 'one;';", scope: { kind: 'statement', index: 0, count: 3, line: 1 } },
    { where: 'just after the second', selection: { from: three.indexOf('$$;') + 3, to: three.indexOf('$$;') + 3 }, sql: 'SELECT $$two;$$;', scope: { kind: 'statement', index: 1, count: 3, line: 3 } },
    { where: 'in the last, without a semicolon', selection: cursorAt('3'), sql: 'SELECT 3', scope: { kind: 'statement', index: 2, count: 3, line: 4 } },
    { where: 'in the comment between statements', selection: cursorAt('the second'), sql: three, scope: { kind: 'whole' } },
    { where: 'over a selection', selection: { from: three.indexOf('$$two'), to: three.indexOf('$$;') + 2 }, sql: '$$two;$$', scope: { kind: 'selection' } },
  ])('with the cursor $where', ({ selection, sql, scope }) => {
    const target = runTarget(three, selection, ranges);
    expect(target).toMatchObject({ sql, scope });
    expect(three.slice(target.from, target.to)).toBe(sql);
  });

  it('runs the whole text of one statement; a blank selection counts as none', () => {
    const one = 'SELECT 1;  ';
    expect(runTarget(one, { from: 3, to: 3 }, statementRanges(one))).toMatchObject({ sql: one, scope: { kind: 'whole' } });
    // A line break selected after the first statement: the statement it follows.
    expect(runTarget(three, { from: three.indexOf('\n'), to: three.indexOf('\n') + 1 }, ranges).sql).toBe("SELECT 'one;';");
  });

  it('says what it ran', () => {
    expect(['selection', 'whole'].map((kind) => runScopeText({ kind } as never))).toEqual(['Ran the selection', 'Ran the whole text']);
    expect(runScopeText({ kind: 'statement', index: 1, count: 3, line: 3 })).toBe('Ran statement 2 of 3 (line 3)');
  });

  it('finds no statement where there is none', () => {
    expect(statementAt(ranges, three.indexOf('second'))).toBeNull();
  });
});
