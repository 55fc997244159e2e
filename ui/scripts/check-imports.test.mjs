// The import-direction check against small trees of its own: it must refuse an
// import against the arrows and pass one along them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const checker = path.join(path.dirname(fileURLToPath(import.meta.url)), 'check-imports.mjs');

function tree(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-imports-'));
  for (const [file, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  }
  return root;
}

function check(root) {
  try {
    return { code: 0, out: execFileSync('node', [checker, root], { encoding: 'utf8', stdio: 'pipe' }) };
  } catch (error) {
    return { code: error.status, out: `${error.stdout}${error.stderr}` };
  }
}

const cases = [
  { name: 'a screen uses core and a control', ok: true, file: 'screens/A.tsx', imports: ['../core/results/r', '../controls/B'] },
  { name: 'core reaches into a screen', ok: false, file: 'core/results/r.ts', imports: ['../../screens/A'] },
  { name: 'a control uses the app', ok: false, file: 'controls/B.tsx', imports: ['../core/bridge/shell'] },
  { name: 'the bridge uses a room above it', ok: false, file: 'core/bridge/shell.ts', imports: ['../settings/document'] },
  { name: 'a room uses one below it', ok: true, file: 'core/settings/document.ts', imports: ['../bridge/shell'] },
  { name: 'a test uses the test support', ok: true, file: 'core/results/r.test.ts', imports: ['../testing/fake'] },
  { name: 'code uses the test support', ok: false, file: 'core/results/r.ts', imports: ['../testing/fake'] },
];

for (const { name, ok, file, imports } of cases) {
  test(name, () => {
    const root = tree({
      [file]: imports.map((specifier, index) => `import { x${index} } from '${specifier}';\n`).join(''),
    });
    const { code, out } = check(root);
    fs.rmSync(root, { recursive: true });
    assert.equal(code, ok ? 0 : 1, out);
    if (!ok) assert.match(out, new RegExp(`${file}: .* against the arrows`));
  });
}
