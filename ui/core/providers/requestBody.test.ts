import { describe, expect, it } from 'vitest';

import { adjustShape, buildCompletionBody, refusedParam, type RequestShape } from './requestBody';

const messages = [{ role: 'user', content: 'hi' }];

describe('the request body', () => {
  it('keeps the order of the fields and names the limit as the model takes it', () => {
    expect(buildCompletionBody({ model: 'm', messages, shape: { limitParam: 'max_tokens', dropped: [] }, outputLimit: 4096 })).toBe(
      '{"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0,"max_tokens":4096,' +
        '"top_p":1,"frequency_penalty":0,"presence_penalty":0,"stream":true}',
    );
    expect(
      buildCompletionBody({
        model: 'o3',
        messages,
        shape: { limitParam: 'max_completion_tokens', dropped: ['temperature', 'top_p', 'frequency_penalty', 'presence_penalty'] },
        outputLimit: 16384,
      }),
    ).toBe('{"model":"o3","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":16384,"stream":true}');
  });
});

const openAiError = (message: string, param: string | null, code: string) =>
  JSON.stringify({ error: { message, type: 'invalid_request_error', param, code } });

describe('refusals', () => {
  it.each([
    [
      "OpenAI's max_tokens refusal",
      400,
      openAiError(
        "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.",
        'max_tokens',
        'unsupported_parameter',
      ),
      'max_tokens',
    ],
    [
      "OpenAI's temperature refusal",
      400,
      openAiError(
        "Unsupported value: 'temperature' does not support 0 with this model. Only the default (1) value is supported.",
        'temperature',
        'unsupported_value',
      ),
      'temperature',
    ],
    ['a refusal named only in the text', 400, '{"error":"Unrecognized request argument supplied: presence_penalty"}', 'presence_penalty'],
    ['a quoted name in the text', 400, '{"error":{"message":"Unknown parameter: \'frequency_penalty\'."}}', 'frequency_penalty'],
    ['a limit that is too large is no refusal of the name', 400, openAiError('max_tokens is too large: 9999.', 'max_tokens', 'invalid_value'), null],
    ['another status', 401, openAiError("Unsupported parameter: 'max_tokens'", 'max_tokens', 'x'), null],
    ['a parameter the body does not carry', 400, openAiError("Unsupported parameter: 'tools'", 'tools', 'x'), null],
  ])('%s', (_case, status, body, expected) => {
    expect(refusedParam(status, body)).toBe(expected);
  });

  const shape: RequestShape = { limitParam: 'max_tokens', dropped: [] };
  it.each([
    ['the limit goes under its other name', shape, 'max_tokens', { limitParam: 'max_completion_tokens', dropped: [] }],
    ['and back', { ...shape, limitParam: 'max_completion_tokens' }, 'max_completion_tokens', shape],
    ['a sampling parameter is left out', shape, 'temperature', { limitParam: 'max_tokens', dropped: ['temperature'] }],
    ['a parameter left out already: nothing left to try', { ...shape, dropped: ['temperature'] }, 'temperature', null],
    ['the name not sent: nothing left to try', shape, 'max_completion_tokens', null],
  ])('%s', (_case, from, param, expected) => {
    expect(adjustShape(from as RequestShape, param)).toEqual(expected);
  });
});
