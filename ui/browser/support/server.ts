// Serves a built page from a folder on 127.0.0.1, as the host serves its
// embedded files: unknown paths are 404, never a fallback page. Given the
// host's policy, the page is served under it as the host serves it: each load
// of an HTML page with a fresh nonce for its styles.
import { randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { readFile, stat } from 'node:fs/promises';
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.md': 'text/markdown; charset=utf-8',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

// The word the page's build puts where the host writes the nonce.
const noncePlaceholder = 'corvane-style-nonce';

export async function serveDirectory(root: string, policy?: string): Promise<StaticServer> {
  const server: Server = createServer((request, response) => {
    const pathname = decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname);
    // Browsers ask for an icon on their own; the page has none.
    if (pathname === '/favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    const relative = pathname.endsWith('/') ? `${pathname}index.html` : pathname;
    const file = path.join(root, path.normalize(relative));
    if (!file.startsWith(root + path.sep)) {
      response.writeHead(404).end();
      return;
    }
    stat(file).then(
      (info) => {
        if (!info.isFile()) throw new Error('not a file');
        if (policy !== undefined && file.endsWith('.html')) return servePage(file, policy, response);
        response.writeHead(200, {
          'content-type': contentTypes[path.extname(file)] ?? 'application/octet-stream',
          'cache-control': 'no-store',
        });
        createReadStream(file).pipe(response);
      },
      () => response.writeHead(404).end(),
    );
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// The app's page under the policy the host gives it (the manifest's), so a
// rule the policy refuses fails here as it would in the app.
export async function serveAppPage(root: string): Promise<StaticServer> {
  const manifest = JSON.parse(await readFile(new URL('../../../src/manifest.json', import.meta.url), 'utf8')) as {
    security: { csp: string };
  };
  return serveDirectory(path.resolve(root), manifest.security.csp);
}

// The host's policy has no style-src of its own (a test of the host checks the
// policy it builds), so the nonce's directive is added after it. Style
// attributes are let through: Chromium's own editing writes them into the SQL
// editor's lines when text replaces coloured text (the editor draws the line
// again at once), and each refusal would be reported as a console error.
async function servePage(file: string, policy: string, response: ServerResponse): Promise<void> {
  const nonce = randomBytes(16).toString('base64');
  const page = (await readFile(file, 'utf8')).replaceAll(noncePlaceholder, nonce);
  response.writeHead(200, {
    'content-type': contentTypes['.html'],
    'cache-control': 'no-store',
    'content-security-policy': `${policy}; style-src 'self' 'nonce-${nonce}'; style-src-attr 'unsafe-inline'`,
  });
  response.end(page);
}
