// The fake host's worker runs as the workspace tests drive them: completion
// runs (spawned like query runs and checks, which these skip) and their streamed lines.
import type { Page } from 'playwright-core';

export function chunk(text: string): string {
  return `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}`;
}

// The index-th completion run's id, once it has started.
export async function waitForSpawn(page: Page, index: number): Promise<number> {
  await page.waitForFunction(
    (i) => window.__fakeShell.spawns.filter((run) => !['execQuery', 'checkQuery'].includes(run.env['CMD_TO_RUN'] ?? '')).length > i,
    index,
  );
  return page.evaluate(
    (i) => window.__fakeShell.spawns.filter((run) => !['execQuery', 'checkQuery'].includes(run.env['CMD_TO_RUN'] ?? ''))[i]!.runId,
    index,
  );
}

export async function stream(page: Page, runId: number, lines: string[]) {
  await page.evaluate(([id, l]) => window.__fakeShell.emitLines(id, l), [runId, lines] as const);
}
