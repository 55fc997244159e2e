// Stands in for the host in the page's unit tests: the WebKit message handler,
// the app scheme's /.blob/ route, and the scripts the host evaluates to push events.

import type { HostMessage, ShellEventRecord } from '../bridge/shell';

type CallHandler = (args: Record<string, unknown>) => unknown;

const REFUSED = [
  'fs.remove',
  'dialog.save',
  'window.create',
  'window.maximize',
  'window.toggleMaximize',
  'clipboard.writeText',
];


export class FakeHost {
  readonly calls: HostMessage[] = [];
  readonly fetched: string[] = [];
  private readonly handlers = new Map<string, CallHandler>();
  private readonly blobs = new Map<string, { text: string; gate: Promise<void> }>();
  private nextBlob = 1;

  constructor() {
    this.on('event.listen', () => null).on('event.unlisten', () => null);
    for (const cmd of REFUSED) {
      this.on(cmd, () => {
        throw new Error(`${cmd} is not permitted`);
      });
    }
  }

  on(cmd: string, handler: CallHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  cmds(): string[] {
    return this.calls.map((call) => call.cmd);
  }

  // The real handler carries the message across as JSON, and so does this one.
  postMessage = async (message: HostMessage): Promise<unknown> => {
    const copy = JSON.parse(JSON.stringify(message)) as HostMessage;
    this.calls.push(copy);
    const handler = this.handlers.get(copy.cmd);
    if (!handler) throw new Error(`unknown operation ${copy.cmd}`);
    return await handler(copy.args);
  };

  putBlob(value: unknown, gate: Promise<void> = Promise.resolve()): string {
    const id = String(this.nextBlob++);
    this.blobs.set(id, { text: JSON.stringify(value), gate });
    return id;
  }

  // A blob in several parts: each part is fetched as "/.blob/ID/PART".
  putBlobParts(texts: string[]): string {
    const id = String(this.nextBlob++);
    texts.forEach((text, part) => this.blobs.set(`${id}/${part}`, { text, gate: Promise.resolve() }));
    return id;
  }

  fetch = async (url: string) => {
    this.fetched.push(url);
    const path = decodeURIComponent(url.replace(/^\/\.blob\//, ''));
    const id = this.blobs.has(path) ? path : path.replace(/\/0$/, '');
    const blob = this.blobs.get(id);
    this.blobs.delete(id);
    if (blob) await blob.gate;
    return { ok: blob !== undefined, status: blob ? 200 : 404, text: async () => blob?.text ?? '' };
  };

  send(batch: ShellEventRecord[]): void {
    window.__corvaneReceive?.(batch);
  }

  // A batch as its JSON text, with the long texts it refers to beside it.
  sendTexts(batch: ShellEventRecord[] | string, texts: Record<string, string> = {}): void {
    window.__corvaneReceiveTexts?.(typeof batch === 'string' ? batch : JSON.stringify(batch), texts);
  }
}
