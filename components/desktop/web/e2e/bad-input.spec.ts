import { fixtures, item, snapshot } from '../tests/fixtures';
import type { DesktopSnapshot } from '../src/types';
import { expect, fake, openPage, push, shot, test } from './helpers';

const longName = `${'نظام الحجز 🚀 '.repeat(800)}fim`;
const many = Array.from({ length: 256 }, (_, i) =>
  item(0, {
    resourceId: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    displayName: i === 0 ? longName : `Recurso ${i} 🙂`,
    intent: i % 3 === 0 ? 'archived' : 'active',
    publication: i % 5 === 0 ? null : undefined,
  }),
);
// Parts the agent may leave out: the view must still judge the rest.
const odd = snapshot({
  operational: { local: null, transport: null, remote: { address: null, freshness: undefined } },
  resources: { items: many, nextCursor: 256, namespace: null },
}) as DesktopSnapshot;
delete (odd as unknown as Record<string, unknown>).notice;

test('odd snapshots: no exception, unconfirmed rows, long texts cut with an ellipsis', async ({ page }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openPage(page, { surface: 'main', snapshot: odd });
  await expect(page.locator('.bp-status')).toHaveText('Estado não confirmado');
  const first = page.locator('.rp-name').first();
  await expect(first).toHaveCSS('text-overflow', 'ellipsis');
  expect(await first.evaluate((el) => el.scrollWidth > el.clientWidth)).toBe(true);
  await expect(page.locator('.rp-row')).toHaveCount(256);
  await shot(page, 'flyout-bad-input', 'main');
  await push(page, snapshot({ availability: 'connected', resources: { items: many, online: false } }));
  await expect(page.locator('.rp-state').first()).toHaveText('Sem confirmação');
  await push(page, { sequence: '1' } as DesktopSnapshot);
  await push(page, { availability: 'connected' } as unknown as DesktopSnapshot);
  await push(page, fixtures.connecting);
  await expect(page.locator('.bp-status')).toHaveText('Aguardando serviço local');
  expect(errors).toEqual([]);
});

test('odd resource details: the view stays up', async ({ page }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const id = many[0]!.resourceId;
  await openPage(page, { surface: 'resources', snapshot: odd, resourceId: id });
  await expect(page.locator('#rv-title')).toHaveCSS('text-overflow', 'ellipsis');
  await expect(page.locator('.chip')).toHaveText('Sem confirmação');
  await expect(page.getByRole('button', { name: 'Editar' })).toHaveCount(1);
  await shot(page, 'resources-bad-input', 'resources');
  expect(errors).toEqual([]);
  expect((await fake.actions(page)).length).toBe(0);
});

test('an item with only an id and a name shows as unconfirmed and offers nothing', async ({ page }) => {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const bare = { resourceId: 'abcdef00-0000-4000-8000-000000000001', displayName: 'Só o nome' };
  const s = snapshot({ resources: { items: [bare, 'not an item', null] } });
  await openPage(page, { surface: 'resources', snapshot: s, resourceId: bare.resourceId });
  await expect(page.locator('#rv-title')).toHaveText('Só o nome');
  await expect(page.locator('.chip')).toHaveText('Aguardando');
  await expect(page.locator('.rv-surface .rv-footer button')).toHaveCount(0);
  await expect(page.getByText('Endereço ainda não disponível')).toBeVisible();
  await page.setViewportSize({ width: 396, height: 700 });
  expect(errors).toEqual([]);
});
