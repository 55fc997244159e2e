// The page's size as the host embeds it: each script and style of the built
// page, raw and gzipped, and which of them load at start. The charting library
// is a chunk of its own, loaded only when a chart is first shown. Figures are
// printed, never asserted.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { expect, test } from 'vitest';

const kB = (bytes: number) => `${(bytes / 1024).toFixed(0)} kB`;

test('bundle size', () => {
  const dist = process.env['CORVANE_UI_DIST'];
  expect(dist, 'CORVANE_UI_DIST names the built page').toBeTruthy();
  const index = readFileSync(join(dist!, 'index.html'), 'utf8');
  const assets = readdirSync(join(dist!, 'assets')).filter((name) => /\.(js|css)$/.test(name)).sort();
  expect(assets.length).toBeGreaterThan(0);
  const rows = assets.map((name) => {
    const bytes = readFileSync(join(dist!, 'assets', name));
    return { name, raw: bytes.length, gzip: gzipSync(bytes).length, atStart: index.includes(`assets/${name}`) };
  });
  const total = (atStart: boolean) => rows.filter((row) => row.atStart === atStart).reduce((sum, row) => sum + row.raw, 0);
  const totalGzip = (atStart: boolean) => rows.filter((row) => row.atStart === atStart).reduce((sum, row) => sum + row.gzip, 0);
  const lines = rows.map(
    (row) => `  ${row.name.padEnd(32)}${kB(row.raw).padStart(10)}${kB(row.gzip).padStart(10)} gzipped  ${row.atStart ? 'at start' : 'on first use'}`,
  );
  process.stdout.write(
    [
      'The page as built (build/ui-dist):',
      ...lines,
      `  loaded at start ${kB(total(true))} (${kB(totalGzip(true))} gzipped); loaded on first use ${kB(total(false))} (${kB(totalGzip(false))} gzipped)`,
      '',
      '',
    ].join('\n'),
  );
});
