// The check after a generation, through the real worker on a local cluster:
// the time from the stream's end (the generator's answer complete) to the
// verdict "checked" that the line near Execute shows, for a simple query.
import { cpus, loadavg } from 'node:os';

import { beforeAll, expect, it } from 'vitest';

import { setHost } from '../core/bridge/host';
import { checkWithRepairs } from '../core/generation/repairRounds';
import { ConfigManager, installConfigManager } from '../core/settings/configManager';
import { defaultSettings } from '../core/settings/document';
import { queryChecker } from '../core/sql/queryChecker';
import { summarizeCheck } from '../core/sql/checkSummary';
import { queryRunner } from '../core/worker/queryRunner';
import { NodeHost } from '../integration/nodeHost';

const GOAL_MS = 150;
const RUNS = 21;
const SQL = 'SELECT id, name, total FROM bench_check_orders WHERE total > 100 ORDER BY id LIMIT 50';

function requiredEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run through make bench`);
  return value;
}

function use(allowChanges: boolean): void {
  installConfigManager(
    new ConfigManager({
      ...defaultSettings(),
      databases: [
        {
          id: 'bench',
          host: requiredEnv('PGHOST'),
          port: Number(requiredEnv('PGPORT')),
          user: requiredEnv('PGUSER'),
          password: requiredEnv('PGPASSWORD'),
          database: requiredEnv('PGDATABASE'),
          allowChanges,
        },
      ],
      activeDatabaseId: 'bench',
    }),
  );
}

const percentile = (values: number[], share: number) =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * share))] ?? 0;

beforeAll(async () => {
  setHost(new NodeHost(requiredEnv('SIDECAR_PATH')));
  use(true);
  await queryRunner.run('DROP TABLE IF EXISTS bench_check_orders');
  await queryRunner.run(
    `CREATE TABLE bench_check_orders AS SELECT g AS id, 'customer ' || g AS name, (g % 500)::numeric AS total
     FROM generate_series(1, 10000) g`,
  );
  await queryRunner.run('ALTER TABLE bench_check_orders ADD PRIMARY KEY (id)');
  await queryRunner.run('ANALYZE bench_check_orders');
  // Checks are made as the app makes them, on a connection that may not change anything.
  use(false);
});

it('from the stream\'s end to "checked"', async () => {
  const once = async () => {
    const started = performance.now();
    const end = await checkWithRepairs('Which orders are above 100?', SQL, 2, {
      check: async (sql) => summarizeCheck(await queryChecker.check(sql), { rowLimit: 100_000 }),
      fix: () => Promise.reject(new Error('a checked query needs no repair')),
      currentSql: () => SQL,
      onStatus: () => {},
    });
    const ms = performance.now() - started;
    expect(end.verdict?.state).toBe('checked');
    return ms;
  };
  // The floor of any worker run on this machine: start, connect, one round trip.
  const plainRun = async () => {
    const started = performance.now();
    await queryRunner.run('SELECT 1');
    return performance.now() - started;
  };
  // The first run loads what later ones find in the page cache.
  await once();
  const times: number[] = [];
  const floors: number[] = [];
  for (let run = 0; run < RUNS; run += 1) {
    times.push(await once());
    floors.push(await plainRun());
  }
  const median = percentile(times, 0.5);
  console.log(
    `checked SQL: stream end to "checked", a simple query on a local cluster (worker start, connect, EXPLAIN, verdict)\n` +
      `  median ${median.toFixed(1)} ms, p90 ${percentile(times, 0.9).toFixed(1)} ms (goal <= ${GOAL_MS} ms median; ${RUNS} runs)\n` +
      `  beside a worker run of SELECT 1: median ${percentile(floors, 0.5).toFixed(1)} ms; ` +
      `load average ${loadavg()[0]!.toFixed(1)} on ${cpus().length} cores`,
  );
});
