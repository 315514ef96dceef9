// Page side of a snapshot push: a 32-item snapshot handed to the five windows'
// pages (JSON text in, the page's intake done) against an empty event.
// Run: components/desktop/web/e2e/run.sh --config ../../../bench/desktop_web/playwright.config.ts
import { test } from '../../components/desktop/web/node_modules/@playwright/test/index.js';
import { fixtures, item, snapshot } from '../../components/desktop/web/tests/fixtures';
import { openPage, type Surface } from '../../components/desktop/web/e2e/helpers';

const items = Array.from({ length: 32 }, (_, i) =>
  item(i % 5, { resourceId: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`, displayName: `Recurso ${i}` }),
);
const big = snapshot({ resources: { items } });

const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))]!;

test('intake of a 32-item snapshot in five windows', async ({ browser }) => {
  const surfaces: Surface[] = ['main', 'diagnostics', 'settings', 'resources', 'enrollment'];
  const pages = [];
  for (const surface of surfaces) {
    const page = await (await browser.newContext()).newPage();
    await openPage(page, { surface, snapshot: fixtures.published, resourceId: fixtures.published.resources!.items[0]!.resourceId });
    await page.locator('#app > *').first().waitFor();
    pages.push({ surface, page });
  }
  const runs = 200;
  for (const kind of ['snapshot', 'empty'] as const) {
    const all: number[] = [];
    for (const { page } of pages) {
      const times = await page.evaluate(
        ({ kind, big, runs }) => {
          const ipc = (window as unknown as { __VPNTOLVEK_IPC__: { label: string; receive(t: string): void } }).__VPNTOLVEK_IPC__;
          const out: number[] = [];
          for (let i = 0; i < runs; i++) {
            const payload = kind === 'snapshot' ? { ...big, sequence: String(18446744073709551000n + BigInt(i + 1) * 2n + (kind === 'snapshot' ? 0n : 1n)) } : null;
            const text = JSON.stringify({ kind: 'event', event: kind === 'snapshot' ? 'desktop_snapshot' : 'flyout_pointer_activation', target: ipc.label, payload });
            const t0 = performance.now();
            ipc.receive(text);
            out.push(performance.now() - t0);
          }
          return out;
        },
        { kind, big, runs },
      );
      all.push(...times);
    }
    console.log(`${kind}: median ${pct(all, 50).toFixed(3)} ms, p95 ${pct(all, 95).toFixed(3)} ms, max ${Math.max(...all).toFixed(3)} ms over ${all.length} deliveries`);
  }
  // Until painted: one push to the flyout and the time to the next frame.
  const { page } = pages[0]!;
  const frames = await page.evaluate(async ({ big }) => {
    const ipc = (window as unknown as { __VPNTOLVEK_IPC__: { label: string; receive(t: string): void } }).__VPNTOLVEK_IPC__;
    const out: number[] = [];
    for (let i = 0; i < 30; i++) {
      const name = `Máquina ${i}`;
      const text = JSON.stringify({ kind: 'event', event: 'desktop_snapshot', target: ipc.label, payload: { ...big, sequence: String(18446744073709551500n + BigInt(i)), operational: { ...big.operational, machineName: name } } });
      const t0 = performance.now();
      ipc.receive(text);
      await new Promise<void>((resolve) => {
        const check = () => (document.querySelector('.bp-machine')?.textContent === name ? resolve() : requestAnimationFrame(check));
        check();
      });
      out.push(performance.now() - t0);
    }
    return out;
  }, { big });
  console.log(`flyout push until shown: median ${pct(frames, 50).toFixed(1)} ms, p95 ${pct(frames, 95).toFixed(1)} ms`);
});
