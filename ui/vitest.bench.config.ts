// The results grid's benchmark in Debian's Chromium (bench/): it prints its
// figures and fails only when the page breaks, never on slow numbers.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.test.ts'],
    globalSetup: ['browser/globalSetup.ts'],
    testTimeout: 600_000,
    hookTimeout: 120_000,
    // One Chromium at a time, or the figures measure each other.
    fileParallelism: false,
  },
});
