// Size of the desktop page's script and stylesheet, raw and brotli-compressed,
// against an empty Preact page built the same way in the same run.
// Usage: node bench/desktop_web/bundle_size.mjs
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { createRequire } from 'node:module';

const web = join(dirname(fileURLToPath(import.meta.url)), '../../components/desktop/web');
const require = createRequire(join(web, 'package.json'));
const { build } = await import(require.resolve('vite'));
const work = mkdtempSync(join(tmpdir(), 'desktop-web-bench-'));

const sizes = (dir) => {
  const files = ['assets/index.js', 'assets/style.css'];
  let raw = 0;
  let br = 0;
  for (const f of files) {
    let bytes;
    try {
      bytes = readFileSync(join(dir, f));
    } catch {
      continue;
    }
    raw += bytes.length;
    br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return { raw, br };
};

try {
  await build({ root: web, configFile: join(web, 'vite.config.ts'), logLevel: 'silent', build: { outDir: join(work, 'page'), emptyOutDir: true } });
  const empty = join(work, 'empty');
  mkdirSync(join(empty, 'src'), { recursive: true });
  writeFileSync(join(empty, 'index.html'), '<!doctype html><html lang="pt-BR"><head><title>x</title></head><body><div id="app"></div><script type="module" src="./src/main.tsx"></script></body></html>');
  writeFileSync(join(empty, 'src/main.tsx'), "import { render } from 'preact';\nimport { useState } from 'preact/hooks';\nfunction App() { const [n] = useState(0); return <p>{n}</p>; }\nrender(<App />, document.getElementById('app')!);\n");
  await build({ root: empty, configFile: join(web, 'vite.config.ts'), logLevel: 'silent', resolve: { alias: { preact: join(web, 'node_modules/preact') } }, build: { outDir: join(work, 'empty-dist'), emptyOutDir: true } });
  const page = sizes(join(work, 'page'));
  const base = sizes(join(work, 'empty-dist'));
  const kb = (n) => (n / 1000).toFixed(1);
  console.log(`page JS+CSS:        ${kb(page.raw)} kB raw, ${kb(page.br)} kB brotli (goal <= 150 kB raw, <= 40 kB brotli)`);
  console.log(`empty Preact page:  ${kb(base.raw)} kB raw, ${kb(base.br)} kB brotli`);
  console.log(`page over empty:    ${kb(page.raw - base.raw)} kB raw, ${kb(page.br - base.br)} kB brotli`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
