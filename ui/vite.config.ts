import { fileURLToPath } from 'node:url';
import path from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

const uiRoot = fileURLToPath(new URL('.', import.meta.url));

// CMake builds into its own tree; a plain `npm run build` lands in ui/dist.
const outDir = process.env['CORVANE_UI_OUT_DIR'] ? path.resolve(process.env['CORVANE_UI_OUT_DIR']) : path.join(uiRoot, 'dist');

export default defineConfig({
  root: uiRoot,
  base: '/',
  plugins: [react()],
  build: {
    outDir,
    emptyOutDir: true,
    // The page runs under "default-src 'self'": nothing may be inlined into index.html.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['core/**/*.test.{ts,tsx}', 'controls/**/*.test.{ts,tsx}', 'screens/**/*.test.{ts,tsx}'],
  },
});
