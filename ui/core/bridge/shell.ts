// The page's only way into the host. Calls go through the WebKit message
// handler "corvane" and come back as promises; events arrive through
// window.__corvaneReceive / window.__corvaneReceiveTexts. See docs/shell-bridge.md.

import { jsonNestingWithin, messageRefusal, tooDeepMessage } from './messageLimits';
import { recordStage } from '../common/stageTimes';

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

// ---------------------------------------------------------------------------
// Calls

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
const textRef = (value: unknown) => parkedRef(value, '$text');

async function resolveText(value: unknown): Promise<unknown> {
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

async function invokeVoid(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke(cmd, args);
}

// ---------------------------------------------------------------------------
// Events

export type EventHandler<T = unknown> = (payload: T, event: string) => void;
export type UnlistenFn = () => void;

const listeners = new Map<string, Set<EventHandler>>();

function reportError(context: string, error: unknown): void {
  console.error(`corvane shell: ${context}:`, error);
}

function callSafely<A extends unknown[]>(context: string, fn: ((...args: A) => void) | undefined, ...args: A): void {
  if (!fn) return;
  try {
    fn(...args);
  } catch (error) {
    reportError(context, error);
  }
}

// --- helper runs: shell.line / shell.end are routed by runId ---

export interface HelperLine {
  runId: RunId;
  stream: 'stdout' | 'stderr';
  line: string;
}

export interface HelperEnd {
  runId: RunId;
  code: number | null;
  signal: number | null;
}

interface RunSink {
  onLine: ((line: HelperLine) => void) | undefined;
  onEnd: ((end: HelperEnd) => void) | undefined;
  finish: (end: HelperEnd) => void;
}

const runs = new Map<string, RunSink>();
// A run's events can overtake the reply to its spawn; they wait here until the
// reply names the run. Only kept while some spawn is unanswered.
const earlyRunEvents = new Map<string, ShellEventRecord[]>();
let spawnsInFlight = 0;

function runKey(payload: unknown): string | undefined {
  if (payload === null || typeof payload !== 'object') return undefined;
  const runId = (payload as { runId?: unknown }).runId;
  return typeof runId === 'number' || typeof runId === 'string' ? String(runId) : undefined;
}

interface HelperLines {
  runId: RunId;
  stream: 'stdout' | 'stderr';
  lines: string[];
}

function deliverToRun(sink: RunSink, key: string, record: ShellEventRecord): void {
  if (record.event === 'shell.lines') {
    const { runId, stream, lines } = record.payload as HelperLines;
    for (const line of lines) {
      if (!runs.has(key)) return;
      callSafely('helper line handler', sink.onLine, { runId, stream, line });
    }
    return;
  }
  runs.delete(key);
  const end = record.payload as HelperEnd;
  callSafely('helper end handler', sink.onEnd, end);
  sink.finish(end);
}

function routeRunEvent(record: ShellEventRecord): void {
  const key = runKey(record.payload);
  if (key === undefined) return;
  const sink = runs.get(key);
  if (sink) {
    deliverToRun(sink, key, record);
  } else if (spawnsInFlight > 0) {
    const waiting = earlyRunEvents.get(key) ?? [];
    waiting.push(record);
    earlyRunEvents.set(key, waiting);
  }
}

function attachRun(runId: RunId, sink: RunSink): void {
  const key = String(runId);
  runs.set(key, sink);
  const waiting = earlyRunEvents.get(key) ?? [];
  earlyRunEvents.delete(key);
  for (const record of waiting) {
    if (!runs.has(key)) break;
    deliverToRun(sink, key, record);
  }
}

function spawnSettled(): void {
  spawnsInFlight -= 1;
  // Nobody can claim what is still waiting: those runs belong to no spawn of this page.
  if (spawnsInFlight === 0) earlyRunEvents.clear();
}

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

// ---------------------------------------------------------------------------
// Services

export interface Position {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  position: Position;
  size: Size;
  scaleFactor: number;
}

export type Theme = 'light' | 'dark';

export interface HttpRequest {
  method: string;
  url: string;
  headers?: Record<string, string>;
  body?: unknown;
}

export interface HttpResponse<T = unknown> {
  status: number;
  headers: Record<string, string>;
  data: T;
}

export interface HelperOptions {
  args?: string[];
  env?: Record<string, string>;
  // Written to the program's standard input, which is then closed: the way in
  // for texts too long for one environment variable.
  stdin?: string;
}

export interface SpawnOptions extends HelperOptions {
  onLine?: (line: HelperLine) => void;
  onEnd?: (end: HelperEnd) => void;
}

export interface RunHandle {
  runId: RunId;
  // Resolves with the run's end, after every line has been handed to onLine.
  done: Promise<HelperEnd>;
  kill(): Promise<void>;
  write(data: string): Promise<void>;
}

export interface ExecuteResult {
  code: number | null;
  signal: number | null;
  stdout: string;
  stderr: string;
}

export interface AskOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const app = {
  getName: () => invoke<string>('app.getName'),
  getVersion: () => invoke<string>('app.getVersion'),
  getShellVersion: () => invoke<string>('app.getShellVersion'),
  show: () => invokeVoid('app.show'),
  hide: () => invokeVoid('app.hide'),
};

const path = {
  appConfigDir: () => invoke<string>('path.appConfigDir'),
  // `base` is "appConfig" (the default) or an absolute directory.
  resolve: (target: string, base?: string) => invoke<string>('path.resolve', { path: target, base }),
  join: (...parts: string[]) => invoke<string>('path.join', { parts }),
  normalize: (target: string) => invoke<string>('path.normalize', { path: target }),
  dirname: (target: string) => invoke<string>('path.dirname', { path: target }),
  extname: (target: string) => invoke<string>('path.extname', { path: target }),
  basename: (target: string) => invoke<string>('path.basename', { path: target }),
  isAbsolute: (target: string) => invoke<boolean>('path.isAbsolute', { path: target }),
};

const fs = {
  exists: (path: string) => invoke<boolean>('fs.exists', { path }),
  mkdir: (path: string) => invokeVoid('fs.mkdir', { path }),
  readTextFile: (path: string) => invoke<string>('fs.readTextFile', { path }),
  readFile: async (path: string) => base64ToBytes(await invoke<string>('fs.readFile', { path })),
  writeTextFile: (path: string, contents: string) => invokeVoid('fs.writeTextFile', { path, contents }),
  readDir: (path: string) => invoke<unknown>('fs.readDir', { path }),
  copyFile: (from: string, to: string) => invokeVoid('fs.copyFile', { from, to }),
  rename: (from: string, to: string) => invokeVoid('fs.rename', { from, to }),
  remove: (path: string) => invokeVoid('fs.remove', { path }),
};

async function spawn(program: string, options: SpawnOptions = {}): Promise<RunHandle> {
  let finish: (end: HelperEnd) => void = () => {};
  const done = new Promise<HelperEnd>((resolve) => {
    finish = resolve;
  });
  spawnsInFlight += 1;
  let runId: RunId;
  try {
    ({ runId } = await invoke<{ runId: RunId }>('shell.spawn', {
      program,
      args: options.args,
      env: options.env,
      stdin: options.stdin,
    }));
    attachRun(runId, { onLine: options.onLine, onEnd: options.onEnd, finish });
  } finally {
    spawnSettled();
  }
  return {
    runId,
    done,
    kill: () => invokeVoid('shell.kill', { runId }),
    write: (data: string) => invokeVoid('shell.stdinWrite', { runId, data }),
  };
}

const helper = {
  spawn,
  // Run-and-collect: the host joins each stream's lines with "\n".
  execute: async (program: string, options: HelperOptions = {}): Promise<ExecuteResult> => {
    const result = await invoke<ExecuteResult>('shell.execute', {
      program,
      args: options.args,
      env: options.env,
      stdin: options.stdin,
    });
    const [stdout, stderr] = await Promise.all([resolveText(result.stdout), resolveText(result.stderr)]);
    return { ...result, stdout: stdout as string, stderr: stderr as string };
  },
  stdinWrite: (runId: RunId, data: string) => invokeVoid('shell.stdinWrite', { runId, data }),
  kill: (runId: RunId) => invokeVoid('shell.kill', { runId }),
};

const http = {
  fetch: <T = unknown>(request: HttpRequest) => invoke<HttpResponse<T>>('http.fetch', { ...request }),
};

const clipboard = {
  readText: () => invoke<string | null>('clipboard.readText'),
  writeText: (text: string) => invokeVoid('clipboard.writeText', { text }),
};

// A file the user names in the save dialog, written in pieces and put in
// place whole at the end; the page never names the path itself.
export interface ExportFile {
  id: string;
  path: string;
}

const exportFile = {
  // Null when the dialog was cancelled.
  begin: (options: { title?: string; suggestedName?: string } = {}) =>
    invoke<ExportFile | null>('export.begin', options),
  write: (id: string, text: string) => invokeVoid('export.write', { id, text }),
  finish: (id: string) => invokeVoid('export.finish', { id }),
  cancel: (id: string) => invokeVoid('export.cancel', { id }),
};

const opener = {
  open: (url: string) => invokeVoid('opener.open', { url }),
};

const store = {
  get: (key: string) => invoke<string | null>('store.get', { key }),
  set: (key: string, value: string) => invokeVoid('store.set', { key, value }),
  remove: (key: string) => invokeVoid('store.remove', { key }),
};

const secrets = {
  get: (name: string) => invoke<string | null>('secrets.get', { name }),
  set: (name: string, secret: string) => invokeVoid('secrets.set', { name, secret }),
  remove: (name: string) => invokeVoid('secrets.remove', { name }),
  list: () => invoke<string[]>('secrets.list'),
};

const dialog = {
  ask: (message: string, options: AskOptions = {}) =>
    invoke<boolean>('dialog.ask', { message, title: options.title, kind: options.kind }),
  // The path of the file the user picked, or null when the dialog was cancelled.
  open: (options: { title?: string } = {}) => invoke<string | null>('dialog.open', options),
  save: (options: Record<string, unknown> = {}) => invoke<unknown>('dialog.save', options),
  message: (message: string) => invokeVoid('dialog.message', { message }),
  confirm: (message: string) => invoke<boolean>('dialog.confirm', { message }),
};

const windowService = {
  scaleFactor: () => invoke<number>('window.scaleFactor'),
  innerPosition: () => invoke<Position>('window.innerPosition'),
  outerPosition: () => invoke<Position>('window.outerPosition'),
  innerSize: () => invoke<Size>('window.innerSize'),
  outerSize: () => invoke<Size>('window.outerSize'),
  isFullscreen: () => invoke<boolean>('window.isFullscreen'),
  isMaximized: () => invoke<boolean>('window.isMaximized'),
  isMinimized: () => invoke<boolean>('window.isMinimized'),
  isFocused: () => invoke<boolean>('window.isFocused'),
  isDecorated: () => invoke<boolean>('window.isDecorated'),
  isResizable: () => invoke<boolean>('window.isResizable'),
  isVisible: () => invoke<boolean>('window.isVisible'),
  title: () => invoke<string>('window.title'),
  currentMonitor: () => invoke<Monitor | null>('window.currentMonitor'),
  availableMonitors: () => invoke<Monitor[]>('window.availableMonitors'),
  theme: () => invoke<Theme>('window.theme'),
  setTitle: (title: string) => invokeVoid('window.setTitle', { title }),
  setDecorations: (decorations: boolean) => invokeVoid('window.setDecorations', { decorations }),
  startDragging: () => invokeVoid('window.startDragging'),
  // Refused by the host; kept so the page sees the host's answer.
  create: (options: Record<string, unknown> = {}) => invokeVoid('window.create', options),
  maximize: () => invokeVoid('window.maximize'),
  unmaximize: () => invokeVoid('window.unmaximize'),
  toggleMaximize: () => invokeVoid('window.toggleMaximize'),
  minimize: () => invokeVoid('window.minimize'),
  show: () => invokeVoid('window.show'),
  hide: () => invokeVoid('window.hide'),
  close: () => invokeVoid('window.close'),
  setSize: (size: Size) => invokeVoid('window.setSize', { ...size }),
  setPosition: (position: Position) => invokeVoid('window.setPosition', { ...position }),
  setFullscreen: (fullscreen: boolean) => invokeVoid('window.setFullscreen', { fullscreen }),
  setAlwaysOnTop: (alwaysOnTop: boolean) => invokeVoid('window.setAlwaysOnTop', { alwaysOnTop }),
};

function announce(cmd: 'event.listen' | 'event.unlisten', event: string): void {
  invoke(cmd, { event }).catch((error: unknown) => reportError(cmd, error));
}

const events = {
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

const notification = {
  notify: (options: { title: string; body?: string }) => invokeVoid('notification.notify', { ...options }),
};

export const shell = {
  app,
  path,
  fs,
  helper,
  http,
  clipboard,
  export: exportFile,
  opener,
  store,
  secrets,
  dialog,
  window: windowService,
  events,
  notification,
};

export type Shell = typeof shell;

// ---------------------------------------------------------------------------
// Drag regions

export const DRAG_REGION_ATTRIBUTE = 'data-corvane-drag-region';

function isDragRegion(target: EventTarget | null): boolean {
  const element = target as Partial<Element> | null;
  return typeof element?.hasAttribute === 'function' && element.hasAttribute(DRAG_REGION_ATTRIBUTE);
}

function onDragRegionPress(event: MouseEvent): void {
  // Only the region itself: its children (buttons, fields) keep their own presses.
  if (event.button !== 0 || !isDragRegion(event.target)) return;
  if (event.detail === 2) {
    // The host refuses maximizing; a double press simply does nothing.
    windowService.toggleMaximize().catch(() => {});
  } else {
    windowService.startDragging().catch((error: unknown) => reportError('window.startDragging', error));
  }
}

const dragDocuments = new WeakSet<Document>();

// Installs the press listener once per document; returns a function that removes it.
export function installDragRegions(doc: Document): () => void {
  if (dragDocuments.has(doc)) return () => {};
  dragDocuments.add(doc);
  doc.addEventListener('mousedown', onDragRegionPress);
  return () => {
    doc.removeEventListener('mousedown', onDragRegionPress);
    dragDocuments.delete(doc);
  };
}
