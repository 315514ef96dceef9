// Serves the built page on loopback the way the app does: only the files of
// dist/, each with the page's content security policy.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { policyFor } from './csp.mjs';

const dist = join(process.env.DESKTOP_WEB_DIST ?? fileURLToPath(new URL('../dist/', import.meta.url)), sep);
const port = Number(process.env.DESKTOP_WEB_PORT ?? 4517);
const policy = policyFor(dist);
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
  const file = normalize(join(dist, path === '/' ? 'index.html' : path));
  if (!file.startsWith(dist) || file.endsWith(sep)) {
    res.writeHead(404).end();
    return;
  }
  try {
    const body = await readFile(file);
    const ext = file.slice(file.lastIndexOf('.'));
    res.writeHead(200, { 'content-type': types[ext] ?? 'application/octet-stream', 'content-security-policy': policy, 'cache-control': 'no-store' });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
}).listen(port, '127.0.0.1');
