// The page's only way into the host: one facade per host service. Calls and
// their replies are in transport.ts, events in events.ts, helper runs in
// runs.ts. See docs/shell-bridge.md.

import { events } from './events';
import { helper } from './runs';
import { invoke, invokeVoid } from './transport';

export { invoke, type HostMessage, type JsonValue, type RunId, type ShellEventRecord } from './transport';
export { eventsDelivered, initShell, type EventHandler, type UnlistenFn } from './events';
export type { ExecuteResult, HelperEnd, HelperLine, HelperOptions, RunHandle, SpawnOptions } from './runs';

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
  // The answer to the host's "app.quitting": what the page held is saved.
  readyToQuit: () => invokeVoid('app.readyToQuit'),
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
  // Adds to the end of the file (made when missing); not atomic: a write cut
  // short can leave part of `contents`.
  appendTextFile: (path: string, contents: string) => invokeVoid('fs.appendTextFile', { path, contents }),
  readDir: (path: string) => invoke<unknown>('fs.readDir', { path }),
  copyFile: (from: string, to: string) => invokeVoid('fs.copyFile', { from, to }),
  rename: (from: string, to: string) => invokeVoid('fs.rename', { from, to }),
  remove: (path: string) => invokeVoid('fs.remove', { path }),
};

const http = {
  fetch: <T = unknown>(request: HttpRequest) => invoke<HttpResponse<T>>('http.fetch', { ...request }),
};

const clipboard = {
  readText: () => invoke<string | null>('clipboard.readText'),
  writeText: (text: string) => invokeVoid('clipboard.writeText', { text }),
  // PNG bytes as base64.
  writeImage: (base64: string) => invokeVoid('clipboard.writeImage', { base64 }),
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
  // Bytes that are no text (an image), as base64.
  writeBase64: (id: string, base64: string) => invokeVoid('export.writeBase64', { id, base64 }),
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

// The app's own PostgreSQL cluster with the sample database. `start` makes it
// on first use (seconds) and says how to connect over its Unix socket; the
// password only when it was just made.
export interface SampleDatabaseStart {
  socketFolder: string;
  port: number;
  user: string;
  database: string;
  password: string | null;
}

const sampleDatabase = {
  status: () => invoke<{ exists: boolean }>('sampleDatabase.status'),
  start: () => invoke<SampleDatabaseStart>('sampleDatabase.start'),
  remove: () => invokeVoid('sampleDatabase.remove'),
};

// Tunnels through a saved connection's bastion, opened by the host. The page
// names the connection; the host reads where it goes from config.json.
export type TunnelOpening =
  | { port: number }
  | { unknownHost: { host: string; keyType: string; fingerprint: string } };

const tunnel = {
  open: (connectionId: string, secret: string) => invoke<TunnelOpening>('tunnel.open', { connectionId, secret }),
  trustHost: (connectionId: string, fingerprint: string) =>
    invokeVoid('tunnel.trustHost', { connectionId, fingerprint }),
  release: (connectionId: string) => invokeVoid('tunnel.release', { connectionId }),
  close: (connectionId: string) => invokeVoid('tunnel.close', { connectionId }),
};

// A connection the PostgreSQL client already knows on this machine: from a
// service file, the password file or the PG* variables (the host reads them).
export interface FoundConnection {
  source: 'service' | 'pgpass' | 'environment';
  service: string | null;
  host: string;
  port: string;
  database: string;
  user: string;
  password: string | null;
  sslMode: string | null;
  sslRootCert: string | null;
  sslCert: string | null;
  sslKey: string | null;
}

const connections = {
  // `notes`: what could not be used, in words (a password file others may read, a service file's bad line).
  discover: () => invoke<{ connections: FoundConnection[]; notes: string[] }>('connections.discover'),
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
  sampleDatabase,
  tunnel,
  connections,
  dialog,
  window: windowService,
  events,
  notification,
};

export type Shell = typeof shell;
