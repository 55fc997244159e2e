// One run of the worker as the page waits for it: how it ends, is given up or
// stopped, and what a run that gave no answer tells the user.
import { SIDECAR_PROGRAM } from '../bridge/host';
import { failureText } from '../common/failures';

// What a worker run that gave no answer tells the user: its fatal line(s), or
// which program ended and how when it printed nothing.
export function workerFailureText(stderr: string, code: number | null, signal: number | null): string {
  const said = stderr.trim();
  if (said !== '') return said;
  const program = SIDECAR_PROGRAM.slice(SIDECAR_PROGRAM.lastIndexOf('/') + 1);
  return failureText({ kind: 'workerSilent', program, code, signal });
}

// Thrown by a run whose caller gave it up: nobody shows it.
export class RunAbandoned extends Error {
  constructor() {
    super('The run was given up');
    this.name = 'RunAbandoned';
  }
}

export function isRunAbandoned(error: unknown): boolean {
  return error instanceof RunAbandoned;
}

// Thrown by a run ended by the user's Stop, given as the abort's reason: the
// worker cancels its statement on the server and ends before the run rejects.
export class QueryStoppedError extends Error {
  constructor() {
    super('Query stopped');
    this.name = 'QueryStoppedError';
  }
}

interface RunEnd {
  code: number | null;
  signal: number | null;
}

type RunHandle = { done: Promise<RunEnd>; kill(): Promise<void> };

// Waits for a run to end, or for `complete` (null then). An abort ends the
// worker and rejects with RunAbandoned at once; a Stop waits for the worker to
// end and rejects with QueryStoppedError.
export function untilEnded(handle: RunHandle, abort?: AbortSignal): Promise<RunEnd>;
export function untilEnded(handle: RunHandle, abort: AbortSignal | undefined, complete: Promise<null>): Promise<RunEnd | null>;
export async function untilEnded(
  handle: RunHandle,
  abort?: AbortSignal,
  complete: Promise<null> = new Promise<null>(() => {}),
): Promise<RunEnd | null> {
  let onAbort = () => {};
  const abandoned = new Promise<never>((_, reject) => {
    onAbort = () => {
      handle.kill().catch(() => undefined);
      if (!(abort?.reason instanceof QueryStoppedError)) reject(new RunAbandoned());
    };
  });
  if (abort?.aborted) onAbort();
  abort?.addEventListener('abort', onAbort, { once: true });
  let ended: RunEnd | null;
  try {
    ended = await Promise.race([handle.done, abandoned, complete]);
  } finally {
    abort?.removeEventListener('abort', onAbort);
  }
  if (abort?.reason instanceof QueryStoppedError) throw abort.reason;
  return ended;
}
