// Debian's Chromium driven by playwright-core, for the page's browser tests
// and the grid benchmark. Nothing is downloaded; the network stays on loopback.
import { readFileSync } from 'node:fs';
import { chromium, type Browser, type Page } from 'playwright-core';

const CHROMIUM = process.env['CHROMIUM_PATH'] ?? '/usr/bin/chromium';

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--font-render-hinting=none',
    ],
  });
}

export interface Viewport {
  width: number;
  height: number;
}

export const WINDOW: Viewport = { width: 1280, height: 900 };

// The fake host's state at page start; see fakeShell.js.
export interface FakeShellInit {
  files?: Record<string, string>;
  // Folders besides the config folder's parents (a folder where a file should be).
  directories?: string[];
  store?: Record<string, string>;
  secrets?: Record<string, string>;
  clipboard?: string | null;
  version?: string;
  failWrites?: boolean;
  secretsUnavailable?: boolean;
  // Answers of listModels runs by API_BASE_URL (others list "loaded-model").
  modelLists?: Record<string, { code?: number | null; stdout?: string; stderr?: string }>;
  // Model servers answering the probes of their usual ports, by base URL.
  localServers?: Record<string, { code?: number | null; stdout?: string; stderr?: string }>;
  // What connections.discover answers: the connections the PostgreSQL client knows on this machine.
  machineConnections?: { connections: Record<string, unknown>[]; notes: string[] };
}

const fakeShellSource = readFileSync(new URL('./fakeShell.js', import.meta.url), 'utf8');

export interface OpenedPage {
  page: Page;
  // Console errors and uncaught exceptions seen so far.
  errors: string[];
}

// `scripts` run in the page before its own, after the fake host is in place
// (a benchmark's probe that watches the page from its start); `prepare` acts
// on the page before it loads (a request held back with `page.route`).
export type PreparePage = (page: Page) => Promise<unknown>;

async function openPage(
  browser: Browser,
  url: string,
  init: FakeShellInit,
  viewport: Viewport = WINDOW,
  scripts: readonly string[] = [],
  prepare?: PreparePage,
): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.addInitScript(`window.__fakeShellInit = ${JSON.stringify(init)};`);
  await page.addInitScript(fakeShellSource);
  for (const script of scripts) await page.addInitScript(script);
  await prepare?.(page);
  await page.goto(url);
  return { page, errors };
}

export const CONFIG_PATH = '/home/user/.config/dev.corvane.app/config.json';

// The application's built page with a fake host.
export function openApp(
  browser: Browser,
  appUrl: string,
  init: FakeShellInit = {},
  viewport: Viewport = WINDOW,
  scripts: readonly string[] = [],
  prepare?: PreparePage,
): Promise<OpenedPage> {
  return openPage(browser, `${appUrl}/index.html`, init, viewport, scripts, prepare);
}

// One fixture of the controls' harness page (browser/harness/fixtures/<name>.tsx).
export function openFixture(browser: Browser, harnessUrl: string, name: string, viewport: Viewport = WINDOW): Promise<OpenedPage> {
  return openPage(browser, `${harnessUrl}/index.html?fixture=${encodeURIComponent(name)}`, {}, viewport);
}

// The SQL editor's text as it shows: its lines, joined. The editor draws the
// lines in and near the view, which is all of a test's short texts.
export function sqlText(page: Page): Promise<string> {
  return page.locator('#sql').evaluate((content) => [...content.querySelectorAll('.cm-line')].map((line) => line.textContent ?? '').join('\n'));
}
