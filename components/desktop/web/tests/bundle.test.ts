// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { afterAll, describe, expect, it } from 'vitest';

const root = process.cwd();
const work = mkdtempSync(join(tmpdir(), 'desktop-web-bundle-'));
afterAll(() => rmSync(work, { recursive: true, force: true }));

async function buildInto(name: string): Promise<Map<string, Buffer>> {
  const outDir = join(work, name);
  await build({ root, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
  const files = new Map<string, Buffer>();
  const walk = (dir: string, prefix: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name), `${prefix}${e.name}/`);
      else files.set(`${prefix}${e.name}`, readFileSync(join(dir, e.name)));
    }
  };
  walk(outDir, '');
  return files;
}

describe('bundle', () => {
  it('is one document, one module script and one stylesheet, byte-identical across builds', async () => {
    const a = await buildInto('a');
    const b = await buildInto('b');
    expect([...a.keys()].sort()).toEqual(['assets/index.js', 'assets/style.css', 'index.html']);
    for (const [name, bytes] of a) expect(bytes.equals(b.get(name)!), name).toBe(true);
    const html = a.get('index.html')!.toString('utf8');
    expect(html).toContain('<html lang="pt-BR">');
    expect(html).toContain('<title>VPN Tolvek</title>');
    expect(html).toContain('<div id="app"></div>');
    // Every script element loads a file; none carries code of its own.
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]![1]).toContain('type="module"');
    expect(scripts[0]![1]).toContain('src="./assets/index.js"');
    expect(scripts[0]![2]).toBe('');
    expect(html).not.toMatch(/\son[a-z]+=/i);
    const js = a.get('assets/index.js')!.toString('utf8');
    expect(js).not.toMatch(/\bimport\(/);
    expect(js).not.toMatch(/localStorage|sessionStorage|indexedDB|setInterval|fetch\(|XMLHttpRequest|new WebSocket|EventSource/);
  }, 60_000);
});
