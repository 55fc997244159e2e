// One relayed line of a chat-completion stream, read as the server-sent-events
// format has it: "field: value" lines, comments starting with ":", blank lines
// between events. Only data lines carry anything; their JSON chunk may hold a
// piece of the answer, a piece of the model's reasoning, the reason the answer
// ended, or an error.

export type StreamLine =
  | { kind: 'skip' }
  | { kind: 'chunk'; content: string; thinking: boolean; cut: boolean }
  | { kind: 'error'; message: string }
  | { kind: 'invalid' };

const SKIP: StreamLine = { kind: 'skip' };
const INVALID: StreamLine = { kind: 'invalid' };
// Fields that say nothing about the answer (event type, last event id, reconnection time).
const QUIET_FIELDS = new Set(['event', 'id', 'retry']);

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// The message of an error object as providers write it: {"message": ...},
// or the error itself as a text.
export function errorObjectMessage(error: unknown): string | null {
  if (typeof error === 'string') return error.trim() !== '' ? error.trim() : null;
  if (isRecord(error)) {
    const message = error['message'];
    if (typeof message === 'string' && message.trim() !== '') return message.trim();
    if (isRecord(error['error']) || typeof error['error'] === 'string') return errorObjectMessage(error['error']);
  }
  return null;
}

function readChunk(chunk: unknown): StreamLine {
  if (!isRecord(chunk)) return INVALID;
  if (chunk['error'] !== undefined && chunk['error'] !== null) {
    return { kind: 'error', message: errorObjectMessage(chunk['error']) ?? JSON.stringify(chunk['error']) };
  }
  const choices = chunk['choices'];
  if (choices === undefined) return INVALID;
  if (!Array.isArray(choices)) return INVALID;
  // Usage chunks and prompt-filter chunks come with no choice at all.
  const first: unknown = choices[0];
  if (first === undefined) return SKIP;
  if (!isRecord(first)) return INVALID;
  const delta = first['delta'];
  const content = isRecord(delta) ? text(delta['content']) : '';
  const thinking = isRecord(delta) && (text(delta['reasoning_content']) !== '' || text(delta['reasoning']) !== '');
  const cut = first['finish_reason'] === 'length';
  if (content === '' && !thinking && !cut) return SKIP;
  return { kind: 'chunk', content, thinking, cut };
}

export function readStreamLine(line: string): StreamLine {
  const bare = line.endsWith('\r') ? line.slice(0, -1) : line;
  if (bare.trim() === '' || bare.startsWith(':')) return SKIP;
  const colon = bare.indexOf(':');
  if (colon < 0) return INVALID;
  const field = bare.slice(0, colon);
  // One blank after the colon belongs to the format, not to the value.
  const value = bare.slice(colon + (bare[colon + 1] === ' ' ? 2 : 1));
  if (QUIET_FIELDS.has(field)) return SKIP;
  if (field !== 'data') return INVALID;
  const data = value.trim();
  if (data === '' || data === '[DONE]') return SKIP;
  let chunk: unknown;
  try {
    chunk = JSON.parse(data);
  } catch {
    return INVALID;
  }
  return readChunk(chunk);
}
