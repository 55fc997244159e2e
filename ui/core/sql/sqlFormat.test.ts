import { describe, expect, it } from 'vitest';
import { sqlTokens } from './sqlGrammar';
import { formatSql } from './sqlFormat';

describe('formatSql', () => {
  // Each text keeps its tokens, comments, strings and dollar quotes byte for byte.
  it.each([
    { what: 'a join with a cast', sql: 'select o.id, count(*)::int as n from orders o join customers c on c.id = o.customer_id group by 1' },
    { what: 'comments of both kinds', sql: 'select a /* the key; kept */, b -- trailing; note\nfrom t' },
    { what: "strings with semicolons and E'' escapes", sql: "select 'a;b', E'it\\'s', 'x''y' from t where note <> ';'" },
    { what: 'dollar-quoted bodies', sql: 'create function f() returns int as $body$ select 1;  -- inner\n $body$ language sql;\nselect $$ keep   this   spacing $$' },
    { what: 'quoted names and several statements', sql: 'select "Mixed Case", "a;b" from "My Schema"."T";select 2' },
  ])('keeps $what', async ({ sql }) => {
    const formatted = await formatSql(sql);
    expect(formatted.ok).toBe(true);
    if (!formatted.ok) return;
    expect(formatted.text).not.toBe(sql);
    expect(sqlTokens(formatted.text)).toEqual(sqlTokens(sql));
    // Formatting again changes nothing more.
    expect(await formatSql(formatted.text)).toEqual({ ok: true, text: formatted.text });
  });

  it('lays a query out on lines', async () => {
    expect(await formatSql('select a, b from t where x = 1 order by a')).toEqual({
      ok: true,
      text: 'select\n  a,\n  b\nfrom\n  t\nwhere\n  x = 1\norder by\n  a',
    });
  });

  it('keeps a closing line break and leaves an empty text alone', async () => {
    expect(await formatSql('select 1\n')).toEqual({ ok: true, text: 'select\n  1\n' });
    expect(await formatSql('  ')).toEqual({ ok: true, text: '  ' });
  });

  it('refuses a text the formatter cannot read, saying so', async () => {
    const outcome = await formatSql("select 'unclosed");
    expect(outcome.ok).toBe(false);
  });
});
