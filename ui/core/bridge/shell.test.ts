import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FakeHost } from '../testing/fakeHost';
import type { HelperEnd, HelperLine, Shell, ShellEventRecord } from './shell';

type ShellModule = typeof import('./shell');

function deferred<T>() {
  let resolve: (value: T) => void = () => {};
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

const line = (runId: number, text: string, stream: 'stdout' | 'stderr' = 'stdout'): ShellEventRecord => ({
  event: 'shell.lines',
  payload: { runId, stream, lines: [text] },
});
const end = (runId: number, code: number | null, signal: number | null = null): ShellEventRecord => ({
  event: 'shell.end',
  payload: { runId, code, signal },
});

let host: FakeHost;
let mod: ShellModule;
let shell: Shell;

beforeEach(async () => {
  host = new FakeHost();
  window.webkit = { messageHandlers: { corvane: host } };
  vi.stubGlobal('fetch', host.fetch);
  // A fresh module per test: receivers, listeners and runs start empty.
  vi.resetModules();
  mod = await import('./shell');
  shell = mod.shell;
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.webkit;
  document.body.innerHTML = '';
});

describe('calls', () => {
  const cases: Array<{
    name: string;
    call: (s: Shell) => Promise<unknown>;
    cmd: string;
    args: Record<string, unknown>;
    reply: unknown;
    expected: unknown;
  }> = [
    { name: 'app.getVersion', call: (s) => s.app.getVersion(), cmd: 'app.getVersion', args: {}, reply: '0.4.0', expected: '0.4.0' },
    {
      name: 'fs.readTextFile',
      call: (s) => s.fs.readTextFile('config.json'),
      cmd: 'fs.readTextFile',
      args: { path: 'config.json' },
      reply: '{"a":1}',
      expected: '{"a":1}',
    },
    {
      name: 'fs.readFile decodes base64',
      call: (s) => s.fs.readFile('data.bin'),
      cmd: 'fs.readFile',
      args: { path: 'data.bin' },
      reply: 'AAEC/w==',
      expected: new Uint8Array([0, 1, 2, 255]),
    },
    {
      name: 'fs.writeTextFile',
      call: (s) => s.fs.writeTextFile('config.json', '{}'),
      cmd: 'fs.writeTextFile',
      args: { path: 'config.json', contents: '{}' },
      reply: null,
      expected: undefined,
    },
    {
      name: 'path.resolve without base',
      call: (s) => s.path.resolve('history.json'),
      cmd: 'path.resolve',
      args: { path: 'history.json' },
      reply: '/home/u/.config/corvane/history.json',
      expected: '/home/u/.config/corvane/history.json',
    },
    {
      name: 'path.resolve with base',
      call: (s) => s.path.resolve('a/../b', '/tmp'),
      cmd: 'path.resolve',
      args: { path: 'a/../b', base: '/tmp' },
      reply: '/tmp/b',
      expected: '/tmp/b',
    },
    {
      name: 'path.join',
      call: (s) => s.path.join('a', 'b', 'c.txt'),
      cmd: 'path.join',
      args: { parts: ['a', 'b', 'c.txt'] },
      reply: 'a/b/c.txt',
      expected: 'a/b/c.txt',
    },
    {
      name: 'http.fetch',
      call: (s) =>
        s.http.fetch({ method: 'POST', url: 'http://localhost:3000/event', headers: { 'X-A': '1' }, body: { n: 1 } }),
      cmd: 'http.fetch',
      args: { method: 'POST', url: 'http://localhost:3000/event', headers: { 'X-A': '1' }, body: { n: 1 } },
      reply: { status: 200, headers: { 'content-type': 'application/json' }, data: {} },
      expected: { status: 200, headers: { 'content-type': 'application/json' }, data: {} },
    },
    {
      name: 'helper.execute collects',
      call: (s) => s.helper.execute('binaries/sidecar', { args: ['--version'], env: { LANG: 'C' } }),
      cmd: 'shell.execute',
      args: { program: 'binaries/sidecar', args: ['--version'], env: { LANG: 'C' } },
      reply: { code: 0, signal: null, stdout: 'sidecar\n1.0', stderr: '' },
      expected: { code: 0, signal: null, stdout: 'sidecar\n1.0', stderr: '' },
    },
    {
      name: 'store.set',
      call: (s) => s.store.set('theme', 'dark'),
      cmd: 'store.set',
      args: { key: 'theme', value: 'dark' },
      reply: null,
      expected: undefined,
    },
    { name: 'secrets.get', call: (s) => s.secrets.get('openai'), cmd: 'secrets.get', args: { name: 'openai' }, reply: null, expected: null },
    { name: 'secrets.list', call: (s) => s.secrets.list(), cmd: 'secrets.list', args: {}, reply: ['openai'], expected: ['openai'] },
    {
      name: 'dialog.ask',
      call: (s) => s.dialog.ask('Delete it?', { title: 'Corvane', kind: 'warning' }),
      cmd: 'dialog.ask',
      args: { message: 'Delete it?', title: 'Corvane', kind: 'warning' },
      reply: true,
      expected: true,
    },
    { name: 'clipboard.readText', call: (s) => s.clipboard.readText(), cmd: 'clipboard.readText', args: {}, reply: 'x', expected: 'x' },
    {
      name: 'opener.open',
      call: (s) => s.opener.open('https://example.org'),
      cmd: 'opener.open',
      args: { url: 'https://example.org' },
      reply: null,
      expected: undefined,
    },
    {
      name: 'window.innerSize',
      call: (s) => s.window.innerSize(),
      cmd: 'window.innerSize',
      args: {},
      reply: { width: 1280, height: 900 },
      expected: { width: 1280, height: 900 },
    },
    {
      name: 'event.emit',
      call: (s) => s.events.emit('query.done', { rows: 3 }),
      cmd: 'event.emit',
      args: { event: 'query.done', payload: { rows: 3 } },
      reply: null,
      expected: undefined,
    },
  ];

  it.each(cases)('$name posts {cmd, args} and resolves with the reply', async ({ call, cmd, args, reply, expected }) => {
    host.on(cmd, () => reply);
    await expect(call(shell)).resolves.toEqual(expected);
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  const refusals: Array<{ name: string; call: (s: Shell) => Promise<unknown>; message: string }> = [
    { name: 'fs.remove', call: (s) => s.fs.remove('config.json'), message: 'fs.remove is not permitted' },
    { name: 'dialog.save', call: (s) => s.dialog.save(), message: 'dialog.save is not permitted' },
    { name: 'window.create', call: (s) => s.window.create(), message: 'window.create is not permitted' },
    { name: 'window.maximize', call: (s) => s.window.maximize(), message: 'window.maximize is not permitted' },
    { name: 'window.toggleMaximize', call: (s) => s.window.toggleMaximize(), message: 'window.toggleMaximize is not permitted' },
    { name: 'clipboard.writeText', call: (s) => s.clipboard.writeText('x'), message: 'clipboard.writeText is not permitted' },
    { name: 'an operation the host lacks', call: (s) => s.fs.readDir('.'), message: 'unknown operation fs.readDir' },
  ];

  it.each(refusals)('$name rejects with the host message', async ({ call, message }) => {
    await expect(call(shell)).rejects.toThrowError(new Error(message));
  });

  it('turns a rejection that is not an Error into one with the same text', async () => {
    host.on('fs.readTextFile', () => Promise.reject('path not allowed on the configured scope: /etc/passwd'));
    await expect(shell.fs.readTextFile('/etc/passwd')).rejects.toThrowError(
      new Error('path not allowed on the configured scope: /etc/passwd'),
    );
  });

  it('rejects when the page is not inside the host', async () => {
    delete window.webkit;
    await expect(shell.app.getName()).rejects.toThrow(/host bridge is not available/);
  });

  it('fetches a blob reply from the app scheme and hands over the parsed value', async () => {
    const big = { rows: Array.from({ length: 3 }, (_, i) => ({ id: i })) };
    host.on('http.fetch', () => ({ $blob: host.putBlob(big) }));
    await expect(shell.http.fetch({ method: 'GET', url: 'http://localhost:3000/event' })).resolves.toEqual(big);
    expect(host.fetched).toEqual(['/.blob/1/0']);
  });

  it('joins a blob reply that comes in parts, in part order', async () => {
    const text = JSON.stringify({ stdout: 'añb'.repeat(5), code: 0 });
    const id = host.putBlobParts([text.slice(0, 7), text.slice(7, 20), text.slice(20)]);
    host.on('shell.execute', () => ({ $blob: id, parts: 3 }));
    await expect(shell.helper.execute('binaries/sidecar')).resolves.toEqual(JSON.parse(text));
    expect([...host.fetched].sort()).toEqual(['/.blob/1/0', '/.blob/1/1', '/.blob/1/2']);
  });

  it('rejects when a blob reply cannot be fetched', async () => {
    host.on('fs.readTextFile', () => ({ $blob: '99' }));
    await expect(shell.fs.readTextFile('config.json')).rejects.toThrow(/blob 99/);
  });

  it('refuses a call nested too deep before posting it, and a blob reply nested too deep before parsing it', async () => {
    let deep: unknown = 'leaf';
    for (let i = 0; i < 30000; i++) deep = [deep];
    await expect(shell.fs.writeTextFile('config.json', deep as string)).rejects.toThrowError(
      new Error('message refused: nested deeper than 64 levels'),
    );
    expect(host.calls).toEqual([]);

    const id = host.putBlobParts(['['.repeat(30000) + ']'.repeat(30000)]);
    host.on('http.fetch', () => ({ $blob: id }));
    await expect(shell.http.fetch({ method: 'GET', url: 'http://localhost:3000/event' })).rejects.toThrowError(
      new Error('message refused: nested deeper than 64 levels'),
    );
  });

  it('tells the host it is ready once, however often initShell is called', async () => {
    host.on('bridge.ready', () => null);
    await Promise.all([mod.initShell(), mod.initShell()]);
    await mod.initShell();
    expect(host.cmds()).toEqual(['bridge.ready']);
  });
});

describe('events', () => {
  it('delivers batches in order, each in a task of its own, whichever way they came', async () => {
    const seen: string[] = [];
    shell.events.listen<number>('tick', (payload, event) => seen.push(`${event}:${payload}`));
    shell.events.listen<number>('tock', (payload, event) => seen.push(`${event}:${payload}`));

    host.send([
      { event: 'tick', payload: 1 },
      { event: 'tock', payload: 2 },
    ]);
    host.sendTexts([{ event: 'tick', payload: 3 }]);
    host.send([{ event: 'tock', payload: 4 }]);
    expect(seen).toEqual([]);
    await mod.eventsDelivered();
    expect(seen).toEqual(['tick:1', 'tock:2', 'tick:3', 'tock:4']);
  });

  it('keeps going after a batch that cannot be read', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    shell.events.listen('tick', (payload) => seen.push(payload));
    host.sendTexts('[{"event":"tick"');
    host.sendTexts([{ event: 'shell.lines', payload: { runId: 1, stream: 'stdout', lines: [{ $text: 't9' }] } }]);
    host.sendTexts('['.repeat(30000) + ']'.repeat(30000));
    host.send([{ event: 'tick', payload: 'after' }]);
    await mod.eventsDelivered();
    expect(seen).toEqual(['after']);
    expect(errors).toHaveBeenCalledTimes(3);
  });

  it('tells the host about the first listener and the last unlisten only', async () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const unlistenFirst = shell.events.listen('query.done', (payload) => first.push(payload));
    const unlistenSecond = shell.events.listen('query.done', (payload) => second.push(payload));
    host.send([{ event: 'query.done', payload: 'a' }]);
    await mod.eventsDelivered();

    unlistenFirst();
    unlistenFirst();
    host.send([{ event: 'query.done', payload: 'b' }]);
    await mod.eventsDelivered();
    expect(host.calls).toEqual([{ cmd: 'event.listen', args: { event: 'query.done' } }]);

    unlistenSecond();
    host.send([{ event: 'query.done', payload: 'c' }]);
    await mod.eventsDelivered();

    expect(first).toEqual(['a']);
    expect(second).toEqual(['a', 'b']);
    expect(host.calls).toEqual([
      { cmd: 'event.listen', args: { event: 'query.done' } },
      { cmd: 'event.unlisten', args: { event: 'query.done' } },
    ]);
  });

  it('still reaches the other handlers when one throws', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    shell.events.listen('tick', () => {
      throw new Error('handler failed');
    });
    shell.events.listen('tick', (payload) => seen.push(payload));
    host.send([{ event: 'tick', payload: 1 }]);
    await mod.eventsDelivered();
    expect(seen).toEqual([1]);
    expect(errors).toHaveBeenCalledWith(expect.stringContaining('tick'), expect.any(Error));
  });
});

describe('helper runs', () => {
  function recorder() {
    const log: string[] = [];
    return {
      log,
      onLine: (l: HelperLine) => log.push(`${l.stream}:${l.line}`),
      onEnd: (e: HelperEnd) => log.push(`end:${e.code}`),
    };
  }

  it('passes program, args and env to shell.spawn and returns the run handle', async () => {
    host.on('shell.spawn', () => ({ runId: 3 })).on('shell.kill', () => null).on('shell.stdinWrite', () => null);
    const run = await shell.helper.spawn('binaries/sidecar', { args: ['--serve'], env: { A: '1' } });
    await run.write('{"q":1}\n');
    await run.kill();
    expect(run.runId).toBe(3);
    expect(host.calls).toEqual([
      { cmd: 'shell.spawn', args: { program: 'binaries/sidecar', args: ['--serve'], env: { A: '1' } } },
      { cmd: 'shell.stdinWrite', args: { runId: 3, data: '{"q":1}\n' } },
      { cmd: 'shell.kill', args: { runId: 3 } },
    ]);
  });

  it('keeps lines that arrive before the spawn reply and hands them over in order', async () => {
    const reply = deferred<{ runId: number }>();
    host.on('shell.spawn', () => reply.promise);
    const rec = recorder();
    const spawning = shell.helper.spawn('binaries/sidecar', { onLine: rec.onLine, onEnd: rec.onEnd });

    host.send([line(7, 'one'), line(7, 'two', 'stderr')]);
    await mod.eventsDelivered();
    expect(rec.log).toEqual([]);

    reply.resolve({ runId: 7 });
    const run = await spawning;
    expect(rec.log).toEqual(['stdout:one', 'stderr:two']);

    host.send([line(7, 'three'), end(7, 0)]);
    await expect(run.done).resolves.toEqual({ runId: 7, code: 0, signal: null });
    expect(rec.log).toEqual(['stdout:one', 'stderr:two', 'stdout:three', 'end:0']);
  });

  it('hands over every line of a batched event, long ones from beside the batch', async () => {
    host.on('shell.spawn', () => ({ runId: 5 }));
    const rec = recorder();
    const run = await shell.helper.spawn('binaries/sidecar', { onLine: rec.onLine, onEnd: rec.onEnd });
    const long = '{"rows":[["é\\"x"]]}';
    host.sendTexts(
      [
        { event: 'shell.lines', payload: { runId: 5, stream: 'stdout', lines: ['a', { $text: 't1' }, 'b'] } },
        { event: 'shell.lines', payload: { runId: 5, stream: 'stderr', lines: ['warn'] } },
        end(5, 0),
      ],
      { t1: long },
    );
    await run.done;
    expect(rec.log).toEqual(['stdout:a', `stdout:${long}`, 'stdout:b', 'stderr:warn', 'end:0']);
  });

  it('collects a long output of run-and-collect from its raw text parts', async () => {
    const id = host.putBlobParts(['{"rows":', '[1,2]}']);
    host.on('shell.execute', () => ({ code: 0, signal: null, stdout: { $text: id, parts: 2 }, stderr: '' }));
    await expect(shell.helper.execute('binaries/sidecar')).resolves.toEqual({
      code: 0,
      signal: null,
      stdout: '{"rows":[1,2]}',
      stderr: '',
    });
  });

  it('finishes a run whose end came before the spawn reply', async () => {
    const reply = deferred<{ runId: number }>();
    host.on('shell.spawn', () => reply.promise);
    const rec = recorder();
    const spawning = shell.helper.spawn('binaries/sidecar', { onLine: rec.onLine, onEnd: rec.onEnd });

    host.send([line(4, 'last words'), end(4, null, 9), line(4, 'after the end')]);
    await mod.eventsDelivered();
    reply.resolve({ runId: 4 });

    const run = await spawning;
    await expect(run.done).resolves.toEqual({ runId: 4, code: null, signal: 9 });
    expect(rec.log).toEqual(['stdout:last words', 'end:null']);
  });

  it('routes interleaved events to their own runs', async () => {
    let nextRun = 1;
    host.on('shell.spawn', () => ({ runId: nextRun++ }));
    const a = recorder();
    const b = recorder();
    const runA = await shell.helper.spawn('binaries/sidecar', { onLine: a.onLine, onEnd: a.onEnd });
    const runB = await shell.helper.spawn('binaries/sidecar', { onLine: b.onLine, onEnd: b.onEnd });

    host.send([line(1, 'a1'), line(2, 'b1'), end(2, 1), line(1, 'a2'), end(1, 0)]);
    await Promise.all([runA.done, runB.done]);

    expect(a.log).toEqual(['stdout:a1', 'stdout:a2', 'end:0']);
    expect(b.log).toEqual(['stdout:b1', 'end:1']);
  });

  it('drops events of runs that no pending spawn can claim', async () => {
    host.on('shell.spawn', () => ({ runId: 5 }));
    host.send([line(5, 'stale')]);
    await mod.eventsDelivered();

    const rec = recorder();
    const run = await shell.helper.spawn('binaries/sidecar', { onLine: rec.onLine });
    host.send([line(5, 'fresh'), end(5, 0)]);
    await run.done;
    expect(rec.log).toEqual(['stdout:fresh']);
  });

  it('rejects a spawn the host refuses', async () => {
    host.on('shell.spawn', (args) => {
      throw new Error(`program not allowed on the configured scope: ${String(args['program'])}`);
    });
    await expect(shell.helper.spawn('/bin/sh')).rejects.toThrowError(
      new Error('program not allowed on the configured scope: /bin/sh'),
    );
  });
});
