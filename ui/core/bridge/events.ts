// Events from the host: batches pushed through window.__corvaneReceive /
// window.__corvaneReceiveTexts, handed out in arrival order to the page's
// listeners and to the helper runs they belong to.

import { recordStage } from '../common/stageTimes';
import { jsonNestingWithin, tooDeepMessage } from './messageLimits';
import { routeRunEvent } from './runs';
import { callSafely, reportError } from './safeCall';
import { invoke, invokeVoid, textRef, type ShellEventRecord } from './transport';

export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Set<EventHandler>>();

function dispatchRecord(record: ShellEventRecord): void {
  if (record.event === 'shell.lines' || record.event === 'shell.end') routeRunEvent(record);
  const handlers = listeners.get(record.event);
  if (!handlers) return;
  for (const handler of [...handlers]) callSafely(`handler for ${record.event}`, handler, record.payload, record.event);
}

function dispatchBatch(batch: unknown): void {
  if (!Array.isArray(batch)) throw new Error('an event batch must be an array');
  for (const record of batch as ShellEventRecord[]) {
    if (record && typeof record.event === 'string') dispatchRecord(record);
  }
}

// Batches are handled strictly in arrival order.
let batchChain: Promise<void> = Promise.resolve();

// Long output lines arrive beside the batch, as {"$text": id} in its place.
function withLineTexts(batch: unknown, texts: Record<string, string>): unknown {
  if (!Array.isArray(batch)) return batch;
  for (const record of batch as ShellEventRecord[]) {
    if (record?.event !== 'shell.lines') continue;
    const lines = (record.payload as { lines?: unknown } | null)?.lines;
    if (!Array.isArray(lines)) continue;
    lines.forEach((line: unknown, index) => {
      const ref = textRef(line);
      if (ref === undefined) return;
      const text = Object.hasOwn(texts, ref.id) ? texts[ref.id] : undefined;
      if (typeof text !== 'string') throw new Error(`line text ${ref.id} is missing from its batch`);
      lines[index] = text;
    });
  }
  return batch;
}

// A new task, without the clamping of nested timers.
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// Each batch is handed out in a task of its own, in arrival order: batches
// that arrive together would otherwise follow each other in one run of
// microtasks with no frame drawn in between, and the first rows would show
// only with the last. A batch's text is parsed in its own turn, too.
function enqueueBatch(load: () => unknown): void {
  batchChain = batchChain
    .then(async () => {
      await nextTask();
      const started = performance.now();
      dispatchBatch(load());
      recordStage('bridge: deliver', started);
    })
    .catch((error: unknown) => reportError('event batch dropped', error));
}

// A batch's JSON text with the long texts it refers to.
function readTextBatch(events: string, texts: Record<string, string>): unknown {
  if (!jsonNestingWithin(events)) throw new Error(tooDeepMessage);
  return withLineTexts(JSON.parse(events) as unknown, texts);
}

// Resolves once every batch received so far has been handled.
export function eventsDelivered(): Promise<void> {
  return batchChain;
}

function installReceivers(): void {
  if (typeof window === 'undefined') return;
  window.__corvaneReceive = (batch) => enqueueBatch(() => batch);
  window.__corvaneReceiveTexts = (events, texts) => enqueueBatch(() => readTextBatch(events, texts));
}

installReceivers();

let ready: Promise<void> | undefined;

// Tells the host the receivers are in place, so it starts delivering events. Idempotent.
export function initShell(): Promise<void> {
  ready ??= invokeVoid('bridge.ready').catch((error: unknown) => {
    ready = undefined;
    throw error;
  });
  return ready;
}

function announce(cmd: 'event.listen' | 'event.unlisten', event: string): void {
  invoke(cmd, { event }).catch((error: unknown) => reportError(cmd, error));
}

export const events = {
  // Handlers live in the page; the host is told when the first one for an event
  // comes and the last one goes.
  listen<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      listeners.set(event, handlers);
      announce('event.listen', event);
    }
    const registered = handler as EventHandler;
    handlers.add(registered);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = listeners.get(event);
      if (!current?.delete(registered) || current.size > 0) return;
      listeners.delete(event);
      announce('event.unlisten', event);
    };
  },
  emit: (event: string, payload: unknown = null) => invokeVoid('event.emit', { event, payload }),
};
