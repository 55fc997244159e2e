import { describe, expect, it } from 'vitest';

import { readStreamLine } from './streamReader';

const content = (text: string) => ({ kind: 'chunk', content: text, thinking: false, cut: false });
const SKIP = { kind: 'skip' };
const INVALID = { kind: 'invalid' };

describe('stream lines as servers send them', () => {
  it.each([
    ['a content chunk', 'data: {"choices":[{"delta":{"content":"SEL"}}]}', content('SEL')],
    ['no blank after the colon', 'data:{"choices":[{"delta":{"content":"x"}}]}', content('x')],
    ['a content that keeps its own blank', 'data:  {"choices":[{"delta":{"content":" FROM"}}]}', content(' FROM')],
    ['a line that still ends in a carriage return', 'data: {"choices":[{"delta":{"content":"a"}}]}\r', content('a')],
    ['a role-only delta', 'data: {"choices":[{"delta":{"role":"assistant"}}]}', SKIP],
    ['an empty content', 'data: {"choices":[{"delta":{"content":""}}]}', SKIP],
    ['a null content', 'data: {"choices":[{"delta":{"content":null}}]}', SKIP],
    ['a null delta', 'data: {"choices":[{"delta":null,"finish_reason":"stop"}]}', SKIP],
    ['a usage chunk without choices', 'data: {"choices":[],"usage":{"total_tokens":9}}', SKIP],
    ['a prompt-filter chunk', 'data: {"choices":[],"prompt_filter_results":[{"prompt_index":0}]}', SKIP],
    ['a keep-alive comment', ': keep-alive', SKIP],
    ['a processing comment', ': OPENROUTER PROCESSING', SKIP],
    ['a bare colon', ':', SKIP],
    ['an event field', 'event: message', SKIP],
    ['an id field', 'id: 42', SKIP],
    ['a retry field', 'retry: 3000', SKIP],
    ['an empty line', '', SKIP],
    ['a carriage return alone', '\r', SKIP],
    ['an empty data line', 'data: ', SKIP],
    ['the end marker', 'data: [DONE]', SKIP],
    [
      'a reasoning delta',
      'data: {"choices":[{"delta":{"content":null,"reasoning_content":"Let me think"}}]}',
      { kind: 'chunk', content: '', thinking: true, cut: false },
    ],
    [
      'a reasoning delta under its other name',
      'data: {"choices":[{"delta":{"reasoning":"hmm"}}]}',
      { kind: 'chunk', content: '', thinking: true, cut: false },
    ],
    [
      'the end at the output limit, with a last piece',
      'data: {"choices":[{"delta":{"content":"WHE"},"finish_reason":"length"}]}',
      { kind: 'chunk', content: 'WHE', thinking: false, cut: true },
    ],
    ['the regular end', 'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}', SKIP],
    [
      'an error object',
      'data: {"error":{"message":"Rate limit exceeded","code":429}}',
      { kind: 'error', message: 'Rate limit exceeded' },
    ],
    ['an error as a text', 'data: {"error":"upstream failed"}', { kind: 'error', message: 'upstream failed' }],
    ['JSON that does not parse', 'data: {"choices":[', INVALID],
    ['a chunk that is not an object', 'data: 42', INVALID],
    ['an object without choices', 'data: {"id":"x"}', INVALID],
    ['choices that are not a list', 'data: {"choices":{}}', INVALID],
    ['a line without a field', '<html>', INVALID],
    ['a lone brace', '{', INVALID],
    ['an unknown field', 'Bad Gateway: upstream', INVALID],
  ])('%s', (_case, line, expected) => {
    expect(readStreamLine(line)).toEqual(expected);
  });
});
