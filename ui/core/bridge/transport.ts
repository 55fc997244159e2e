// Calls into the host. Calls go through the WebKit message handler "corvane"
// and come back as promises; a large reply is parked by the host and fetched
// from the app's own scheme. See docs/shell-bridge.md.

import { jsonNestingWithin, messageRefusal, tooDeepMessage } from './messageLimits';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

export type RunId = number | string;

export interface ShellEventRecord {
  event: string;
  payload: unknown;
}

export interface HostMessage {
  cmd: string;
  args: Record<string, unknown>;
}

interface CorvaneMessageHandler {
  postMessage(message: HostMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { corvane?: CorvaneMessageHandler } };
    __corvaneReceive?: (batch: ShellEventRecord[]) => void;
    __corvaneReceiveTexts?: (events: string, texts: Record<string, string>) => void;
  }
}

function toError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

interface BlobRef {
  id: string;
  parts: number;
}

// A reference to parked data: exactly `{ [key]: id, parts?: n }`.
function parkedRef(value: unknown, key: '$blob' | '$text'): BlobRef | undefined {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const { [key]: id, parts = 1, ...rest } = value as Record<string, unknown>;
  if (typeof id !== 'string' || Object.keys(rest).length > 0) return undefined;
  return typeof parts === 'number' && Number.isInteger(parts) && parts >= 1 ? { id, parts } : undefined;
}


const blobRef = (value: unknown) => parkedRef(value, '$blob');

// Large payloads are parked by the host and fetched from the app's own scheme,
// once. A big one comes in parts fetched side by side, which is several times
// faster than one stream; each part is whole UTF-8 text.
async function fetchBlobText({ id, parts }: BlobRef): Promise<string> {
  const fetchPart = async (part: number) => {
    const response = await fetch(`/.blob/${encodeURIComponent(id)}/${part}`);
    if (!response.ok) throw new Error(`blob ${id} could not be fetched (status ${response.status})`);
    return response.text();
  };
  const texts = await Promise.all(Array.from({ length: parts }, (_, part) => fetchPart(part)));
  return texts.join('');
}

async function fetchBlob(ref: BlobRef): Promise<unknown> {
  const text = await fetchBlobText(ref);
  if (!jsonNestingWithin(text)) throw new Error(tooDeepMessage);
  return JSON.parse(text) as unknown;
}

// A long text inside a reply or an event (a helper's output line) stands as
// {"$text": id, "parts": n}: its raw characters are fetched, with no JSON to parse.
export const textRef = (value: unknown) => parkedRef(value, '$text');

export async function resolveText(value: unknown): Promise<unknown> {
  const ref = textRef(value);
  return ref === undefined ? value : fetchBlobText(ref);
}

function withoutUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  return clean;
}

// Posts one call to the host. The message leaves synchronously, so calls reach
// the host in the order they were made.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.corvane;
  if (!handler) throw new Error(`the host bridge is not available (${cmd})`);
  const message = { cmd, args: withoutUndefined(args) };
  const refusal = messageRefusal(message);
  if (refusal !== undefined) throw new Error(refusal);
  let reply: unknown;
  try {
    reply = await handler.postMessage(message);
  } catch (reason) {
    throw toError(reason);
  }
  const ref = blobRef(reply);
  return (ref === undefined ? reply : await fetchBlob(ref)) as T;
}

export async function invokeVoid(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke(cmd, args);
}
