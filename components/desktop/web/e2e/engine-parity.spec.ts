// The Chromium half of the engine comparison: each fixture of
// engine-fixtures.json rendered here and saved with its text and the box of
// what is pictured. The desktop app's own engine renders the same fixtures
// (components/desktop/tests/e2e/engine_fixtures.py), which compares the two.
// Runs only when DESKTOP_WEB_PARITY_OUT names where the shots go.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { expect, openPage, test, type Surface } from './helpers';
import type { DesktopSnapshot } from '../src/types';

interface EngineFixture {
  name: string;
  surface: Surface;
  snapshot: string;
  resourceId?: string;
  create?: boolean;
  expect: string[];
  steps?: [string, string, string?][];
  after?: string[];
}

const here = new URL('.', import.meta.url);
const list = JSON.parse(readFileSync(new URL('engine-fixtures.json', here), 'utf8')) as EngineFixture[];
const runner = readFileSync(new URL('engine-steps.js', here), 'utf8');
const words = readFileSync(new URL('engine-text.js', here), 'utf8');
const out = process.env.DESKTOP_WEB_PARITY_OUT ?? '';

test.skip(!out, 'only with DESKTOP_WEB_PARITY_OUT');

for (const f of list) {
  test(`engine fixture ${f.name}`, async ({ page }) => {
    const snapshot = JSON.parse(
      readFileSync(new URL(`../tests/fixtures/snapshots/${f.snapshot}.json`, here), 'utf8'),
    ) as DesktopSnapshot;
    await openPage(page, { surface: f.surface, snapshot, resourceId: f.resourceId ?? null, create: f.create ?? false });
    for (const text of f.expect) await expect(page.locator('#app')).toContainText(text);
    if (f.steps) await page.evaluate(`(${runner})(${JSON.stringify(f.steps)})`);
    for (const text of f.after ?? []) await expect(page.locator('#app')).toContainText(text);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    mkdirSync(out, { recursive: true });
    const path = `${out}/${f.name}.png`;
    let box: { x: number; y: number; width: number; height: number } | null;
    if (f.surface === 'main') {
      box = await page.locator('.flyout').boundingBox();
      await page.locator('.flyout').screenshot({ path, omitBackground: true, animations: 'disabled' });
    } else {
      const size = page.viewportSize();
      box = size && { x: 0, y: 0, ...size };
      await page.screenshot({ path, animations: 'disabled' });
    }
    const text = await page.evaluate(`(${words})()`);
    writeFileSync(`${out}/${f.name}.json`, JSON.stringify({ text, box }));
  });
}
