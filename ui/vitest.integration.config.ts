// The core against the real worker, PostgreSQL and the local streaming server;
// run by ctest (ui_core_integration), which provides all three.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['integration/**/*.integration.test.ts'],
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
