// The built page in Debian's Chromium with a fake host (browser/), run by
// ctest (ui_browser_tests) against the page that CMake embeds.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.browser.test.ts'],
    globalSetup: ['browser/globalSetup.ts'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
    // Two cores: one Chromium at a time keeps timings honest.
    fileParallelism: false,
  },
});
