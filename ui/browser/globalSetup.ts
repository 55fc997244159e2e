// Builds what the browser tests load and serves it on 127.0.0.1: the
// application's page (the folder CMake embeds, when given) and the harness
// page that shows single controls.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { build } from 'vite';
import type { TestProject } from 'vitest/node';

import { serveAppPage, serveDirectory, type StaticServer } from './support/server';

declare module 'vitest' {
  export interface ProvidedContext {
    appUrl: string;
    harnessUrl: string;
  }
}

const uiRoot = fileURLToPath(new URL('..', import.meta.url));

// Vitest runs with NODE_ENV "test", under which Vite would build the pages
// with React's development build; the pages under test are the shipped kind.
async function buildForProduction(run: () => Promise<unknown>): Promise<void> {
  const previous = process.env['NODE_ENV'];
  process.env['NODE_ENV'] = 'production';
  try {
    await run();
  } finally {
    if (previous === undefined) delete process.env['NODE_ENV'];
    else process.env['NODE_ENV'] = previous;
  }
}

export default async function setup(project: TestProject) {
  const scratch = await mkdtemp(path.join(os.tmpdir(), 'corvane-browser-'));
  const servers: StaticServer[] = [];

  let appDir = process.env['CORVANE_UI_DIST'];
  if (!appDir) {
    appDir = path.join(scratch, 'app');
    const outDir = appDir;
    await buildForProduction(() =>
      build({ configFile: path.join(uiRoot, 'vite.config.ts'), logLevel: 'warn', build: { outDir, emptyOutDir: true } }),
    );
  }
  const harnessDir = path.join(scratch, 'harness');
  await buildForProduction(() =>
    build({
      configFile: false,
      root: path.join(uiRoot, 'browser/harness'),
      base: '/',
      logLevel: 'warn',
      plugins: [react()],
      build: { outDir: harnessDir, emptyOutDir: true, modulePreload: { polyfill: false } },
    }),
  );

  const app = await serveAppPage(appDir);
  const harness = await serveDirectory(harnessDir);
  servers.push(app, harness);
  project.provide('appUrl', app.url);
  project.provide('harnessUrl', harness.url);

  return async () => {
    await Promise.all(servers.map((server) => server.close()));
    await rm(scratch, { recursive: true, force: true });
  };
}
