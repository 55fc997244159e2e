// The chat-completion request body in the form a model accepts: the output
// limit under the name the model takes, and only the sampling parameters it
// does not refuse. What a model refused once is remembered for it.
import { errorBodyMessage, errorParam } from './errors';

export interface ChatMessage {
  content: string;
  role: string;
}

export type LimitParam = 'max_tokens' | 'max_completion_tokens';

export interface RequestShape {
  limitParam: LimitParam;
  // Sampling parameters left out because the model refuses them.
  dropped: string[];
}

// Room for a long query; reasoning models spend part of it on their reasoning.
export const OUTPUT_LIMIT = 4096;
export const REASONING_OUTPUT_LIMIT = 16384;

export const SAMPLING_PARAMS = ['temperature', 'top_p', 'frequency_penalty', 'presence_penalty'] as const;
const SAMPLING_VALUES: Record<(typeof SAMPLING_PARAMS)[number], number> = {
  temperature: 0,
  top_p: 1,
  frequency_penalty: 0,
  presence_penalty: 0,
};

export interface BodyInput {
  model: string;
  messages: ChatMessage[];
  shape: RequestShape;
  outputLimit: number;
}

// Compact, with the keys in the order the provider is sent them.
export function buildCompletionBody({ model, messages, shape, outputLimit }: BodyInput): string {
  const body: Record<string, unknown> = { model, messages };
  const dropped = new Set(shape.dropped);
  for (const param of SAMPLING_PARAMS) {
    if (param === 'top_p') body[shape.limitParam] = outputLimit;
    if (!dropped.has(param)) body[param] = SAMPLING_VALUES[param];
  }
  body['stream'] = true;
  return JSON.stringify(body);
}

const ADJUSTABLE = new Set<string>([...SAMPLING_PARAMS, 'max_tokens', 'max_completion_tokens']);
// How servers say a parameter or its value is not taken (OpenAI, vLLM, llama.cpp, Groq, ...).
const REFUSAL_WORDS = /unsupported|not supported|unrecognized|unknown|not permitted|extra (inputs|fields)|does not support/i;

// The parameter a 400 answer refuses, when it names one this body can change.
export function refusedParam(status: number, body: string): string | null {
  if (status !== 400) return null;
  const message = errorBodyMessage(body) ?? '';
  if (!REFUSAL_WORDS.test(message)) return null;
  const param = errorParam(body);
  if (param !== null && ADJUSTABLE.has(param)) return param;
  for (const quoted of message.matchAll(/['"`‘]([a-z_]+)['"`’]/g)) {
    if (quoted[1] !== undefined && ADJUSTABLE.has(quoted[1])) return quoted[1];
  }
  for (const word of message.matchAll(/\b[a-z_]+\b/g)) {
    if (ADJUSTABLE.has(word[0])) return word[0];
  }
  return null;
}

// The next shape after a refusal: the limit goes under its other name, a
// sampling parameter is left out. Null when there is nothing left to change.
export function adjustShape(shape: RequestShape, param: string): RequestShape | null {
  if (param === 'max_tokens' || param === 'max_completion_tokens') {
    if (param !== shape.limitParam) return null;
    return { ...shape, limitParam: param === 'max_tokens' ? 'max_completion_tokens' : 'max_tokens' };
  }
  if (shape.dropped.includes(param)) return null;
  return { ...shape, dropped: [...shape.dropped, param] };
}
