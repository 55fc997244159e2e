import { describe, expect, it } from 'vitest';

import { errorBodyMessage, refusalMessage, statusOfWorkerFailure } from './errors';

describe('error answers in words', () => {
  it.each([
    [
      'OpenAI, a wrong key',
      'OpenAI',
      401,
      '{\n    "error": {\n        "message": "Incorrect API key provided: sk-abc***xyz.",\n        "type": "invalid_request_error",\n        "param": null,\n        "code": "invalid_api_key"\n    }\n}',
      'OpenAI refused the request (401): Incorrect API key provided: sk-abc***xyz.',
    ],
    [
      'Ollama, a model not pulled',
      'The server',
      404,
      '{"error":{"message":"model \\"llama3\\" not found, try pulling it first","type":"api_error","param":null,"code":null}}',
      'The server refused the request (404): model "llama3" not found, try pulling it first',
    ],
    [
      'an error as a text',
      'The server',
      404,
      '{"error":"model \'llama3\' not found"}',
      "The server refused the request (404): model 'llama3' not found",
    ],
    [
      'a message at the top (vLLM)',
      'The server',
      404,
      '{"object":"error","message":"The model `x` does not exist.","type":"NotFoundError","code":404}',
      'The server refused the request (404): The model `x` does not exist.',
    ],
    [
      'a list holding the error (Gemini)',
      'The server',
      400,
      '[{"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT"}}]',
      'The server refused the request (400): API key not valid.',
    ],
    ['a detail text', 'The server', 422, '{"detail":"Field required"}', 'The server refused the request (422): Field required'],
    ['plain text', 'LM Studio', 502, 'Bad Gateway\n', 'LM Studio could not answer (502): Bad Gateway'],
    ['a rate limit', 'OpenAI', 429, '{"error":{"message":"Rate limit reached"}}', 'OpenAI refused the request (429): Rate limit reached'],
    ['no body', 'OpenAI', 500, '', 'OpenAI could not answer (500).'],
    [
      "a proxy's error page (nginx)",
      'The server',
      502,
      '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx/1.24.0</center>\r\n</body>\r\n</html>\r\n',
      'The server could not answer (502): 502 Bad Gateway',
    ],
    [
      'an error page with entities and markup in its title',
      'The server',
      503,
      '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>\n  llm.example.com | 503: Service &amp; <b>API</b> unavailable&#33;\n</title></head><body>…</body></html>',
      'The server could not answer (503): llm.example.com | 503: Service & API unavailable!',
    ],
    [
      'an error page with a heading only',
      'LM Studio',
      404,
      '<!doctype html><html><body><h1>Not&nbsp;Found</h1><p>The requested URL was not found.</p></body></html>',
      'LM Studio refused the request (404): Not Found',
    ],
    ['an error page with neither', 'The server', 500, '<html><body>oops</body></html>', 'The server could not answer (500): an error page without a title'],
    ['a text that names a tag is no page', 'The server', 400, 'Expected <model> in the body', 'The server refused the request (400): Expected <model> in the body'],
  ])('%s', (_case, who, status, body, expected) => {
    expect(refusalMessage(who, status, body)).toBe(expected);
  });

  it('cuts a long plain-text body and a long page title', () => {
    expect(errorBodyMessage('x'.repeat(1000))?.length).toBeLessThan(310);
    expect(errorBodyMessage(`<html><title>${'x'.repeat(1000)}</title></html>`)?.length).toBeLessThan(310);
  });

  it.each([
    ['2026/12/16 10:00:00 HTTP status 401 from POST "https://api.openai.com/v1/chat/completions"', 401],
    ['2026/12/16 10:00:00 POST "http://127.0.0.1:1/v1/chat/completions": Couldn\'t connect to server', null],
    ['', null],
  ])('the status in the worker line %j', (line, status) => {
    expect(statusOfWorkerFailure(line)).toBe(status);
  });
});
