// The page as an earlier commit had it, built in a scratch folder, so that a
// benchmark can set today's page beside its earlier self in the same run. Its
// sources come from git; its packages are today's, which hold all it used.
import { execFile } from 'node:child_process';
import { mkdir, symlink } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

const uiRoot = fileURLToPath(new URL('../..', import.meta.url));
const repoRoot = path.dirname(uiRoot);
const viteCli = path.join(uiRoot, 'node_modules/vite/bin/vite.js');

// The built page's folder, or why there is none.
export type PageAtCommit = { dir: string } | { skipped: string };

async function hasCommit(commit: string): Promise<boolean> {
  try {
    await run('git', ['-C', repoRoot, 'cat-file', '-e', `${commit}^{commit}`]);
    return true;
  } catch {
    return false;
  }
}

// The words of a failed program: its standard error, else its message.
function failureOf(error: unknown): string {
  const stderr = (error as { stderr?: string }).stderr?.trim();
  return stderr || (error instanceof Error ? error.message : String(error));
}

// `paths` are what the page's build reads at that commit: ui/ and the files
// outside it that the page imports. A commit missing from the clone (a shallow
// one) is skipped with its reason; any other failure is thrown in words.
export async function buildPageAtCommit(commit: string, paths: readonly string[], scratch: string): Promise<PageAtCommit> {
  const short = commit.slice(0, 10);
  if (!(await hasCommit(commit))) return { skipped: `commit ${short} is not in this clone (a shallow clone?)` };
  const sources = path.join(scratch, `src-${short}`);
  const dir = path.join(scratch, `page-${short}`);
  const archive = path.join(scratch, `src-${short}.tar`);
  await mkdir(sources, { recursive: true });
  try {
    await run('git', ['-C', repoRoot, 'archive', '--format=tar', '-o', archive, commit, ...paths]);
    await run('tar', ['-xf', archive, '-C', sources]);
  } catch (error) {
    throw new Error(`could not take the sources of ${short} from git: ${failureOf(error)}`);
  }
  await symlink(path.join(uiRoot, 'node_modules'), path.join(sources, 'ui/node_modules'), 'dir');
  try {
    // The shipped kind of page: the test runner's NODE_ENV would give React's development build.
    await run(process.execPath, [viteCli, 'build', '--logLevel', 'error'], {
      cwd: path.join(sources, 'ui'),
      env: { ...process.env, NODE_ENV: 'production', CORVANE_UI_OUT_DIR: dir },
      maxBuffer: 16 * 1024 * 1024,
    });
  } catch (error) {
    throw new Error(`could not build the page of ${short}: ${failureOf(error)}`);
  }
  return { dir };
}
