import { describe, expect, it } from 'vitest';

import { compatibleUrlSchema, HTTP_ADDRESS_MESSAGE, lmStudioUrlSchema } from './providerValues';

const MIN_ONE = 'String must contain at least 1 character(s)';

function outcome(schema: typeof compatibleUrlSchema | typeof lmStudioUrlSchema, text: string): string {
  const result = schema.safeParse(text);
  return result.success ? `saved ${result.data}` : `refused: ${result.error.issues.map((issue) => issue.message).join('; ')}`;
}

describe('server addresses', () => {
  it.each<[string, string, string]>([
    // [typed, the compatible server's outcome, LM Studio's outcome]
    ['http://localhost:11434/v1', 'saved http://localhost:11434/v1', 'saved http://localhost:11434'],
    ['https://openrouter.ai/api/v1', 'saved https://openrouter.ai/api/v1', 'saved https://openrouter.ai/api'],
    ['HTTP://127.0.0.1:1234', 'saved HTTP://127.0.0.1:1234', 'saved HTTP://127.0.0.1:1234'],
    ['  http://localhost:1234/v1/ ', 'saved http://localhost:1234/v1/', 'saved http://localhost:1234'],
    ['\thttp://[::1]:8080\n', 'saved http://[::1]:8080', 'saved http://[::1]:8080'],
    ['localhost:39919/v1', `refused: ${HTTP_ADDRESS_MESSAGE}`, `refused: ${HTTP_ADDRESS_MESSAGE}`],
    ['ftp://files.example/v1', `refused: ${HTTP_ADDRESS_MESSAGE}`, `refused: ${HTTP_ADDRESS_MESSAGE}`],
    ['http:localhost:1234', `refused: ${HTTP_ADDRESS_MESSAGE}`, `refused: ${HTTP_ADDRESS_MESSAGE}`],
    ['http:///v1', `refused: ${HTTP_ADDRESS_MESSAGE}`, `refused: ${HTTP_ADDRESS_MESSAGE}`],
    ['http://local host:1234', `refused: ${HTTP_ADDRESS_MESSAGE}`, `refused: ${HTTP_ADDRESS_MESSAGE}`],
    ['', `refused: ${MIN_ONE}`, `refused: ${MIN_ONE}`],
    ['   ', `refused: ${MIN_ONE}`, `refused: ${MIN_ONE}`],
  ])('%j: the compatible server %s, LM Studio %s', (typed, compatible, lmStudio) => {
    expect([outcome(compatibleUrlSchema, typed), outcome(lmStudioUrlSchema, typed)]).toEqual([compatible, lmStudio]);
  });
});
