import { describe, expect, it } from 'vitest';

import { sqlOfAnswer } from './sqlAnswer';

describe('sqlOfAnswer', () => {
  it.each([
    ['a sql fence', '```sql\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['a bare fence', '```\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['a postgresql tag', '```postgresql\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['a SQL tag in capitals', '```SQL\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['CRLF line ends', '```sql\r\nSELECT *\r\nFROM users;\r\n```\r\n', 'SELECT *\nFROM users;\n'],
    ['spaces after the tag', '```sql  \nSELECT 1;\n```', 'SELECT 1;\n'],
    ['four backticks', '````sql\nSELECT 1;\n````', 'SELECT 1;\n'],
    ['a tilde fence', '~~~sql\nSELECT 1;\n~~~', 'SELECT 1;\n'],
    ['the closing fence at the end of the last line', '```sql\nSELECT 1;```', 'SELECT 1;'],
    ['a fence on the line of the query', '```SELECT 1;```', 'SELECT 1;'],
    ['text around the block', 'Here it is:\n```sql\nSELECT 1;\n```\nThis selects one.', 'SELECT 1;\n'],
    ['a fence after text on its line', 'The query: ```sql\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['two blocks: the first', '```sql\nSELECT 1;\n```\nor\n```sql\nSELECT 2;\n```', 'SELECT 1;\n'],
    ['a block of another language before the SQL', '```text\nnotes\n```\n```sql\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['only a block of another language', '```python\nprint(1)\n```', 'print(1)\n'],
    ['an unclosed block', '```sql\nSELECT 1;\n', 'SELECT 1;\n'],
    ['no fence: white space at the ends goes', ' \n\tSELECT 1;\n ', 'SELECT 1;'],
    ['no fence: CRLF inside stays', 'SELECT 1\r\nFROM t;', 'SELECT 1\r\nFROM t;'],
    ['no fence: backticks in the text stay', 'SELECT "a`b" FROM t;', 'SELECT "a`b" FROM t;'],
    ['no fence: an empty answer', '', ''],
  ])('%s', (_case, answer, expected) => {
    expect(sqlOfAnswer(answer)).toBe(expected);
  });

  // What the SQL box shows as an answer streams in: only ever a beginning of the final SQL.
  it.each([
    ['a fenced answer with CRLF', '```postgresql\r\nSELECT id\r\nFROM users;\r\n```\r\n', 'SELECT id\nFROM users;\n'],
    ['a bare fence', '```\nSELECT 1;\n```', 'SELECT 1;\n'],
    ['a plain answer', 'SELECT id FROM users;', 'SELECT id FROM users;'],
  ])('streamed character by character, %s never shows a fence', (_case, answer, final) => {
    const shown = Array.from({ length: answer.length }, (_, end) => sqlOfAnswer(answer.slice(0, end + 1)));
    expect(shown.filter((text) => !final.startsWith(text))).toEqual([]);
    expect(shown.at(-1)).toBe(final);
  });
});
