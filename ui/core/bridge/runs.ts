// Helper runs: the worker's output lines and its end arrive as events
// (shell.lines / shell.end) and are routed to the run they name by runId.

import { callSafely } from './safeCall';
import { invoke, invokeVoid, resolveText, type RunId, type ShellEventRecord } from './transport';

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

export function routeRunEvent(record: ShellEventRecord): void {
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

export const helper = {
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
