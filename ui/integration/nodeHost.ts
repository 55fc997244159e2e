// The shell's helper-program service provided in Node: it starts the real
// worker built by CMake and hands out its lines as the desktop host does
// (split at \n, \r\n or \r, without the line end). Everything else is in memory.
import { spawn as startProcess, type ChildProcess } from 'node:child_process';

import type { ExecuteResult, HelperEnd, HelperOptions, RunHandle, SpawnOptions } from '../core/bridge/shell';
import { MemoryHost } from '../core/testing/memoryHost';

class LineSplitter {
  // The pieces of the line not yet ended: a long line that arrives in many
  // pieces is searched and joined once, not again with every piece.
  private parts: string[] = [];
  // The last piece ended in \r: a \n opening the next belongs to that line end.
  private afterCarriageReturn = false;

  constructor(private readonly emit: (line: string) => void) {}

  push(text: string): void {
    let start = this.afterCarriageReturn && text.startsWith('\n') ? 1 : 0;
    this.afterCarriageReturn = false;
    const lineEnd = /\r\n|\r|\n/g;
    lineEnd.lastIndex = start;
    for (let found = lineEnd.exec(text); found !== null; found = lineEnd.exec(text)) {
      this.parts.push(text.slice(start, found.index));
      this.emit(this.parts.join(''));
      this.parts = [];
      start = found.index + found[0].length;
      this.afterCarriageReturn = found[0] === '\r' && start === text.length;
    }
    if (start < text.length) this.parts.push(text.slice(start));
  }

  end(): void {
    if (this.parts.length > 0) this.emit(this.parts.join(''));
    this.parts = [];
    this.afterCarriageReturn = false;
  }
}

export class NodeHost extends MemoryHost {
  readonly running = new Set<ChildProcess>();

  constructor(private readonly sidecarPath: string) {
    super();
    this.helper = {
      spawn: (program: string, options: SpawnOptions = {}) => this.startWorker(program, options),
      execute: (program: string, options: HelperOptions = {}) => this.collect(program, options),
    };
  }

  // Ends every worker still running, as a crash or a user's kill would.
  killAll(signal: NodeJS.Signals): void {
    for (const child of this.running) child.kill(signal);
  }

  private startWorker(program: string, options: SpawnOptions): Promise<RunHandle> {
    if (program !== 'binaries/sidecar') return Promise.reject(new Error(`program not allowed: ${program}`));
    this.runs.push({
      program,
      args: options.args ?? [],
      env: options.env ?? {},
      ...(options.stdin !== undefined ? { stdin: options.stdin } : {}),
    });
    const runId = this.runs.length;
    const child = startProcess(this.sidecarPath, options.args ?? [], {
      env: { ...process.env, ...options.env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.running.add(child);
    // As the host does: the given text, then the end of standard input.
    if (options.stdin !== undefined) child.stdin.end(options.stdin);
    const streams = (['stdout', 'stderr'] as const).map((stream) => {
      const splitter = new LineSplitter((line) => options.onLine?.({ runId, stream, line }));
      const source = child[stream];
      source.setEncoding('utf8');
      source.on('data', (text: string) => splitter.push(text));
      return new Promise<void>((resolve) => source.on('end', () => resolve(splitter.end())));
    });
    return new Promise((resolve, reject) => {
      child.once('error', reject);
      child.once('spawn', () => {
        const done = new Promise<HelperEnd>((finish) => {
          child.once('close', (code, signal) => {
            this.running.delete(child);
            void Promise.all(streams).then(() => {
              const end = { runId, code, signal: signal === null ? null : signalNumber(signal) };
              options.onEnd?.(end);
              finish(end);
            });
          });
        });
        resolve({
          runId,
          done,
          // As the desktop host does: SIGTERM first, which the worker answers with a cancel request.
          kill: () => Promise.resolve(void child.kill('SIGTERM')),
          write: (data: string) => new Promise((written) => child.stdin.write(data, () => written())),
        });
      });
    });
  }

  private async collect(program: string, options: HelperOptions): Promise<ExecuteResult> {
    const out: Record<'stdout' | 'stderr', string[]> = { stdout: [], stderr: [] };
    const handle = await this.startWorker(program, { ...options, onLine: ({ stream, line }) => out[stream].push(line) });
    const end = await handle.done;
    return { code: end.code, signal: end.signal, stdout: out.stdout.join('\n'), stderr: out.stderr.join('\n') };
  }
}

function signalNumber(signal: NodeJS.Signals): number {
  const numbers: Partial<Record<NodeJS.Signals, number>> = { SIGKILL: 9, SIGTERM: 15, SIGINT: 2, SIGSEGV: 11 };
  return numbers[signal] ?? -1;
}
