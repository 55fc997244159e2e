// Stage times of the result path ("result: parse", "bridge: deliver"), kept as
// performance measures that the benchmark reads. Never fails.
export function recordStage(name: string, startedAt: number): void {
  try {
    performance.measure(name, { start: startedAt, end: performance.now() });
  } catch {
    // A browser without measure options: the figure is missing, nothing else.
  }
}

// Forgets the stage times recorded so far.
export function clearStages(): void {
  try {
    performance.clearMeasures();
  } catch {
    // Nothing recorded where measures are missing.
  }
}

// Runs `work` and records how long it took as the stage `name`.
export function timedStage<T>(name: string, work: () => T): T {
  const started = performance.now();
  try {
    return work();
  } finally {
    recordStage(name, started);
  }
}
