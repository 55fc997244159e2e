// The schema-context benchmarks (bench/*.dbbench.test.ts): a real cluster
// and the real worker, given by `make bench` (tests/support/with_postgres.sh,
// SIDECAR_PATH). They print their figures and fail only when a step breaks,
// never on slow numbers.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.dbbench.test.ts'],
    testTimeout: 1_200_000,
    hookTimeout: 1_200_000,
    fileParallelism: false,
  },
});
