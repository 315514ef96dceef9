import { expect, test as base, type Page } from '@playwright/test';
import { installFakeShell, type FakeShellConfig } from '../tests/fakeTransport';
import type { DesktopSnapshot } from '../src/types';

export const SIZES = {
  main: { width: 396, height: 700 },
  diagnostics: { width: 520, height: 440 },
  settings: { width: 440, height: 280 },
  resources: { width: 560, height: 510 },
  enrollment: { width: 760, height: 540 },
} as const;

export type Surface = keyof typeof SIZES;

const LABELS: Record<Surface, string> = {
  main: 'main',
  diagnostics: 'auxiliary-diagnostics',
  settings: 'auxiliary-settings',
  resources: 'auxiliary-resources',
  enrollment: 'auxiliary-enrollment',
};

export interface OpenOptions extends Partial<Omit<FakeShellConfig, 'label' | 'context'>> {
  surface: Surface;
  snapshot: DesktopSnapshot | null;
  resourceId?: string | null;
  create?: boolean;
  maxFlyoutHeight?: number;
  context?: FakeShellConfig['context'];
}

export function contextFor(o: { surface: Surface; resourceId?: string | null; create?: boolean; maxFlyoutHeight?: number }) {
  const auxiliary = o.surface !== 'main';
  return {
    mode: 'dralvexFlyout',
    surface: auxiliary ? 'auxiliary' : 'main',
    version: '0.1.101',
    target: auxiliary
      ? { section: o.surface, resourceId: o.resourceId ?? null, create: o.create ?? false }
      : { section: 'diagnostics', resourceId: null, create: false },
    maxFlyoutHeight: o.maxFlyoutHeight ?? 768,
  };
}

export async function openPage(page: Page, o: OpenOptions) {
  await page.setViewportSize(SIZES[o.surface]);
  const config: FakeShellConfig = {
    ...o,
    label: LABELS[o.surface],
    context: o.context === undefined ? contextFor(o) : o.context,
    snapshot: o.snapshot,
  };
  await page.addInitScript(() => {
    const w = window as unknown as { __csp: string[] };
    w.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => w.__csp.push(e.violatedDirective));
  });
  await page.addInitScript(installFakeShell, config);
  await page.goto('/index.html');
}

type Json = Record<string, unknown>;

export const fake = {
  actions: (page: Page) => page.evaluate(() => (window as unknown as { __fake: { actions(): Json[] } }).__fake.actions()),
  shellActions: (page: Page) =>
    page.evaluate(() => (window as unknown as { __fake: { shellActions(): Json[] } }).__fake.shellActions()),
  calls: (page: Page) =>
    page.evaluate(() => (window as unknown as { __fake: { calls: { command: string }[] } }).__fake.calls.map((c) => c.command)),
  clipboard: (page: Page) => page.evaluate(() => (window as unknown as { __fake: { clipboard: string[] } }).__fake.clipboard),
  emit: (page: Page, event: string, payload: unknown, target?: string | null) =>
    page.evaluate(
      ([e, p, t]) => (window as unknown as { __fake: { emit(e: string, p: unknown, t?: string | null): void } }).__fake.emit(e as string, p, t as string | null | undefined),
      [event, payload, target] as const,
    ),
  settle: (page: Page, index: number, ok: boolean, value: unknown) =>
    page.evaluate(
      ([i, k, v]) => (window as unknown as { __fake: { settle(i: number, ok: boolean, v: unknown): void } }).__fake.settle(i as number, k as boolean, v),
      [index, ok, value] as const,
    ),
  heldCount: (page: Page) => page.evaluate(() => (window as unknown as { __fake: { held: unknown[] } }).__fake.held.length),
};

/** Pushes a snapshot to the page's own window with a sequence above every earlier one. */
let pushed = 0n;
export async function push(page: Page, s: DesktopSnapshot, label?: string) {
  pushed += 1n;
  const next = { ...s, sequence: (18446744073709551000n + 1000n * 0n + pushed).toString() };
  await fake.emit(page, 'desktop_snapshot', next, label);
}

const SHOTS = process.env.DESKTOP_WEB_SCREENSHOTS ?? 'screenshots';

export async function shot(page: Page, name: string, surface: Surface) {
  if (surface === 'main') {
    await page.locator('.flyout').screenshot({ path: `${SHOTS}/${name}.png`, omitBackground: true, animations: 'disabled' });
  } else {
    await page.screenshot({ path: `${SHOTS}/${name}.png`, animations: 'disabled' });
  }
}

/** Every control and text inside the window: nothing may stick out of it. */
export async function expectInsideWindow(page: Page) {
  const outside = await page.evaluate(() => {
    const w = document.documentElement.clientWidth;
    const bad: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('#app *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > w + 0.5 || r.left < -0.5) bad.push(`${el.tagName}.${el.className}:${el.textContent?.slice(0, 30)}`);
    }
    return bad;
  });
  expect(outside).toEqual([]);
}

export const test = base.extend<{ cspGuard: void }>({
  cspGuard: [
    async ({ page }, use) => {
      await use();
      const violations = await page.evaluate(() => (window as unknown as { __csp?: string[] }).__csp ?? []).catch(() => []);
      expect(violations).toEqual([]);
    },
    { auto: true },
  ],
});
export { expect };

/** Stops the page's fake clock (installed before the page loaded): timers then run only on runFor. */
export async function freezeClock(page: Page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 500);
}
