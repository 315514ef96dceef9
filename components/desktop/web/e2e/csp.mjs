// The content security policy the app serves its page with: the fixed policy,
// with the module script's hash added to script-src.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const BASE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'";

export function policyFor(distDir) {
  const script = readFileSync(join(distDir, 'assets', 'index.js'));
  const hash = createHash('sha256').update(script).digest('base64');
  return BASE_POLICY.replace("script-src 'self'", `script-src 'self' 'sha256-${hash}'`);
}
