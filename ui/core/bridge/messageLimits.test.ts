import { describe, expect, it } from 'vitest';

import { jsonNestingWithin, MAX_MESSAGE_DEPTH, messageRefusal, tooDeepMessage, tooLargeMessage } from './messageLimits';

const nested = (levels: number): unknown => {
  let value: unknown = 'leaf';
  for (let i = 0; i < levels; i++) value = i % 2 ? [value] : { v: value };
  return value;
};

describe('message limits', () => {
  it.each([
    ['{}', 1, true],
    ['[[]]', 1, false],
    ['{"s":"[[[[\\"[["}', 1, true],
    ['{"s":"\\\\","t":[[1]]}', 2, false],
    ['[[[' + ']'.repeat(10), 3, true],
  ])('counts the nesting of %s against %i', (text, limit, within) => {
    expect(jsonNestingWithin(text, limit)).toBe(within);
  });

  it('agrees with the nesting of the JSON text of a value', () => {
    for (const levels of [MAX_MESSAGE_DEPTH - 1, MAX_MESSAGE_DEPTH, MAX_MESSAGE_DEPTH + 1]) {
      const value = nested(levels);
      expect(messageRefusal(value) === undefined).toBe(jsonNestingWithin(JSON.stringify(value)));
    }
    expect(messageRefusal(nested(MAX_MESSAGE_DEPTH))).toBeUndefined();
    expect(messageRefusal(nested(30000))).toBe(tooDeepMessage);
  });

  it('refuses a message whose texts are larger than the limit', () => {
    expect(messageRefusal({ cmd: 'fs.writeTextFile', args: { contents: 'x'.repeat(65 * 1024 * 1024) } })).toBe(
      tooLargeMessage,
    );
    expect(messageRefusal({ cmd: 'fs.writeTextFile', args: { contents: 'x'.repeat(1024) } })).toBeUndefined();
  });
});
