// Streaming a chat completion: one worker run relays the provider's stream,
// and a request the model refuses is asked again in a shape it takes.
import { host, SIDECAR_PROGRAM } from '../bridge/host';
import { errorMessage, logError } from '../common/log';
import type { ProviderConnection, ProviderFamily } from '../providers';
import { refusalMessage, statusOfWorkerFailure } from '../providers/errors';
import { adjustShape, buildCompletionBody, refusedParam, type ChatMessage, type RequestShape } from '../providers/requestBody';
import { readStreamLine } from '../providers/streamReader';
import { RunAbandoned, untilEnded } from './workerRuns';
import { failureText } from '../common/failures';

export type { ChatMessage } from '../providers/requestBody';

export interface CompletionRequest {
  messages: ChatMessage[];
  model: string;
  family: ProviderFamily;
  connection: ProviderConnection;
  // The most the answer may take, in tokens; the family's own limit for the model when absent.
  outputLimit?: number;
  onChunk: (textSoFar: string) => void;
  // The model is reasoning before it answers; nothing reaches the SQL box meanwhile.
  onThinking?: () => void;
  // The user's Stop: ends the worker at once; the call then completes with the text so far.
  stop?: AbortSignal;
  // A newer request took this one's place: ends the worker; the call then
  // rejects with RunAbandoned and no more chunks come.
  abort?: AbortSignal;
}

// Bodies longer than this go to the worker on standard input: the environment
// holds at most 128 KiB per variable.
export const STDIN_BODY_BYTES = 96 * 1024;

export class CutOffError extends Error {
  constructor() {
    super("The answer was cut off at the model's output limit; the SQL so far is kept in the box.");
  }
}

// What the client learned about each model's request shape, kept in the key-value store.
export const REQUEST_SHAPES_KEY = 'model-request-shapes';

export class RequestShapes {
  private known: Map<string, RequestShape> | null = null;

  async get(family: ProviderFamily, model: string): Promise<RequestShape> {
    const known = await this.load();
    return known.get(`${family.id}|${model}`) ?? family.firstShape(model);
  }

  async remember(family: ProviderFamily, model: string, shape: RequestShape): Promise<void> {
    const known = await this.load();
    known.set(`${family.id}|${model}`, shape);
    try {
      await host().store.set(REQUEST_SHAPES_KEY, JSON.stringify(Object.fromEntries(known)));
    } catch (error) {
      logError(`What ${model} refuses could not be kept: ${errorMessage(error)}`);
    }
  }

  forget(): void {
    this.known = null;
  }

  private async load(): Promise<Map<string, RequestShape>> {
    if (this.known) return this.known;
    const known = new Map<string, RequestShape>();
    try {
      const text = await host().store.get(REQUEST_SHAPES_KEY);
      for (const [key, shape] of Object.entries(text ? (JSON.parse(text) as Record<string, RequestShape>) : {})) {
        if ((shape.limitParam === 'max_tokens' || shape.limitParam === 'max_completion_tokens') && Array.isArray(shape.dropped)) {
          known.set(key, { limitParam: shape.limitParam, dropped: shape.dropped.filter((p) => typeof p === 'string') });
        }
      }
    } catch (error) {
      logError(`The kept request shapes could not be read: ${errorMessage(error)}`);
    }
    this.known = known;
    return known;
  }
}

export const requestShapes = new RequestShapes();

interface Attempt {
  text: string;
  code: number | null;
  stderr: string;
  body: string;
  cut: boolean;
  failed: { kind: 'error'; message: string } | { kind: 'invalid'; line: string } | null;
  stopped: boolean;
}

// Every parameter the body can change may be refused once.
const MAX_ATTEMPTS = 7;
const MAX_KEPT_BODY = 64 * 1024;

export class CompletionClient {
  async complete(request: CompletionRequest): Promise<string> {
    const { family, model } = request;
    let shape = await requestShapes.get(family, model);
    for (let attempt = 1; ; attempt += 1) {
      const outcome = await this.attempt(request, shape);
      if (outcome.stopped) return outcome.text;
      if (outcome.code !== 0) {
        const status = statusOfWorkerFailure(outcome.stderr);
        if (status !== null) {
          const param = refusedParam(status, outcome.body);
          const next = param !== null && outcome.text === '' ? adjustShape(shape, param) : null;
          if (next && attempt < MAX_ATTEMPTS) {
            shape = next;
            await requestShapes.remember(family, model, shape);
            continue;
          }
          throw new Error(refusalMessage(family.who, status, outcome.body));
        }
      }
      if (outcome.failed?.kind === 'error') throw new Error(outcome.failed.message);
      if (outcome.failed?.kind === 'invalid') throw new Error(failureText({ kind: 'streamUnreadable', line: outcome.failed.line }));
      if (outcome.code !== 0) {
        throw new Error(outcome.stderr !== '' ? outcome.stderr : failureText({ kind: 'generationFailed', code: outcome.code }));
      }
      if (outcome.cut) throw new CutOffError();
      return outcome.text;
    }
  }

  private async attempt(request: CompletionRequest, shape: RequestShape): Promise<Attempt> {
    const { family, connection, model, stop, abort } = request;
    if (abort?.aborted) throw new RunAbandoned();
    const outputLimit = request.outputLimit ?? family.outputLimit(model);
    const body = buildCompletionBody({ model, messages: request.messages, shape, outputLimit });
    const env: Record<string, string> = {
      CMD_TO_RUN: 'oai',
      API_BASE_URL: connection.apiBaseUrl,
      API_KEY: connection.apiKey,
    };
    const onStdin = new TextEncoder().encode(body).length > STDIN_BODY_BYTES;
    if (onStdin) env['INPUT_ON_STDIN'] = 'REQUEST_BODY';
    else env['REQUEST_BODY'] = body;

    const outcome: Attempt = { text: '', code: null, stderr: '', body: '', cut: false, failed: null, stopped: false };
    const stderr: string[] = [];
    let kept = 0;
    // An error answer's body is relayed like a stream; whether it was one is
    // known only at the end, from the worker's status line. So the first line
    // that is not a chunk stops the reading, and the end decides.
    const onLine = ({ stream, line }: { stream: 'stdout' | 'stderr'; line: string }) => {
      if (stream === 'stderr') {
        stderr.push(line);
        return;
      }
      if (kept < MAX_KEPT_BODY) {
        outcome.body += (outcome.body === '' ? '' : '\n') + line;
        kept += line.length + 1;
      }
      if (outcome.failed || outcome.stopped || abort?.aborted) return;
      const parsed = readStreamLine(line);
      if (parsed.kind === 'skip') return;
      if (parsed.kind === 'invalid') {
        outcome.failed = { kind: 'invalid', line };
        return;
      }
      if (parsed.kind === 'error') {
        outcome.failed = { kind: 'error', message: parsed.message };
        return;
      }
      if (parsed.cut) outcome.cut = true;
      if (parsed.thinking && parsed.content === '') request.onThinking?.();
      if (parsed.content === '') return;
      outcome.text += parsed.content;
      try {
        request.onChunk(outcome.text);
      } catch {
        outcome.failed = { kind: 'invalid', line };
      }
    };
    const handle = await host().helper.spawn(SIDECAR_PROGRAM, {
      args: [],
      env,
      onLine,
      ...(onStdin ? { stdin: body } : {}),
    });
    const onStop = () => {
      outcome.stopped = true;
      handle.kill().catch((error: unknown) => logError(`The worker could not be stopped: ${errorMessage(error)}`));
    };
    if (stop?.aborted) onStop();
    stop?.addEventListener('abort', onStop, { once: true });
    try {
      const end = await untilEnded(handle, abort);
      outcome.code = end.code;
    } finally {
      stop?.removeEventListener('abort', onStop);
    }
    outcome.stderr = stderr.join('\n');
    return outcome;
  }
}

export const completionClient = new CompletionClient();
