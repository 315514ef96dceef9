import { fixtures, merge, snapshot } from '../tests/fixtures';
import type { DesktopSnapshot } from '../src/types';
import { expect, expectInsideWindow, fake, freezeClock, openPage, push, shot, test } from './helpers';

const noResources = { resources: null };
const state = (type: string, extra: Record<string, unknown> = {}) =>
  snapshot({ ...noResources, dralvex: { revision: '9', state: { type, contractId: 'ctr-1042', ...extra } } });

const ROWS: [string, DesktopSnapshot, string, string, string, string][] = [
  ['connecting', fixtures.connecting, 'Aguardando serviço local', 'neutral', 'clock', ''],
  ['unavailable-service', fixtures.serviceUnavailable, 'Aguardando serviço local', 'neutral', 'clock', 'Não foi possível consultar o serviço VPN Tolvek.'],
  ['inspecting', state('inspecting'), 'Verificando Dralvex', 'working', 'working', ''],
  ['installation-missing', state('installationMissing'), 'Aguardando o Dralvex', 'neutral', 'clock', 'O Dralvex não foi encontrado neste computador.'],
  ['not-activated', state('notActivated'), 'Aguardando ativação', 'neutral', 'clock', 'Ative o Dralvex para continuar a configuração do acesso.'],
  ['dralvex-unavailable', state('unavailable'), 'Aguardando o Dralvex', 'neutral', 'clock', 'Não foi possível consultar a instalação local.'],
  ['enrollment-pending', state('enrollmentPending', { cancellable: true }), 'Validando vínculo', 'working', 'working', ''],
  ['ready-to-confirm', state('readyToConfirm'), 'Preparando vínculo', 'working', 'working', ''],
  ['action-required', state('actionRequired', { code: 'x' }), 'Vínculo indisponível', 'warning', 'warning', 'Consulte o diagnóstico para verificar o estado do acesso.'],
  ['account-conflict', state('standardAccountConflict'), 'Outra conta conectada', 'warning', 'warning', 'Esta instalação já está vinculada a uma conta VPN Tolvek.'],
  ['disconnecting', state('disconnecting'), 'Atualizando vínculo', 'working', 'working', ''],
  ['published', snapshot(noResources), 'Publicado', 'good', 'check', ''],
  ['blocked-reason', merge(fixtures.blocked, noResources), 'Vínculo substituído', 'blocked', 'warning', 'O acesso deste contrato foi transferido para outro computador.'],
  ['no-dralvex', snapshot({ ...noResources, dralvex: null }), 'Configuração necessária', 'neutral', 'clock', 'Abra a configuração para verificar a instalação e o vínculo.'],
];

const TONE_COLOUR: Record<string, string> = {
  good: 'rgb(40, 125, 102)',
  working: 'rgb(146, 113, 45)',
  warning: 'rgb(146, 113, 45)',
  blocked: 'rgb(160, 76, 65)',
  neutral: 'rgb(100, 121, 135)',
};

for (const [name, s, label, tone, icon, explanation] of ROWS) {
  test(`status row ${name}`, async ({ page }) => {
    await openPage(page, { surface: 'main', snapshot: s });
    const base = page.getByRole('region', { name: 'Acesso remoto Dralvex' });
    const status = base.getByRole('status').filter({ hasText: label });
    await expect(status).toHaveText(label);
    await expect(status).toHaveClass(new RegExp(`tone-${tone}`));
    await expect(status).toHaveCSS('color', TONE_COLOUR[tone]!);
    await expect(status.locator(`svg.icon-${icon}`)).toHaveCount(1);
    const contract = s.dralvex?.state.contractId;
    await expect(base.locator('.bp-contract')).toHaveText(contract ? `Contrato ${contract}` : 'Este computador');
    await expect(base.locator('.bp-machine')).toHaveText(s.operational?.machineName ?? 'Identificação não disponível');
    await expect(base.getByRole('img', { name: 'Dralvex' })).toHaveJSProperty('width', 126);
    if (explanation) await expect(base.locator('.bp-explanation')).toHaveText(explanation);
    else await expect(base.locator('.bp-explanation')).toHaveCount(0);
    await expect(base.getByRole('button', { name: 'Verificar agora' })).toHaveCount(
      ['installation-missing', 'not-activated', 'dralvex-unavailable'].includes(name) ? 1 : 0,
    );
    await expect(base).toHaveCSS('height', '216px');
    await expectInsideWindow(page);
    await shot(page, `flyout-${name}`, 'main');
  });
}

test('the published address is shown, copied and opened', async ({ page }) => {
  await page.clock.install();
  await openPage(page, { surface: 'main', snapshot: snapshot(noResources) });
  const base = page.getByRole('region', { name: 'Acesso remoto Dralvex' });
  await expect(base.getByText('Seu endereço de acesso remoto')).toBeVisible();
  await freezeClock(page);
  await expect(base.locator('.bp-address-text')).toHaveText('ctr-1042.dralvex.tolvek.app');
  await base.getByRole('button', { name: 'Copiar endereço' }).click();
  await expect(base.getByRole('status').filter({ hasText: 'Copiado' })).toBeVisible();
  expect(await fake.clipboard(page)).toEqual(['https://ctr-1042.dralvex.tolvek.app/dralvex']);
  await page.clock.runFor(1999);
  await expect(base.getByRole('status').filter({ hasText: 'Copiado' })).toBeVisible();
  await page.clock.runFor(2);
  await expect(base.getByRole('status').filter({ hasText: 'Copiado' })).toHaveCount(0);
  await base.getByRole('button', { name: 'Abrir no navegador' }).click();
  expect(await fake.actions(page)).toContainEqual({ type: 'openDralvex', expectedSequence: fixtures.published.sequence });
});

test('a copy that ends after a reset shows its mark only while the contract is the same', async ({ page }) => {
  await page.clock.install();
  await openPage(page, { surface: 'main', snapshot: snapshot(noResources), hold: ['clipboard'] });
  const base = page.getByRole('region', { name: 'Acesso remoto Dralvex' });
  const copied = base.getByRole('status').filter({ hasText: 'Copiado' });
  await expect(base.getByRole('button', { name: 'Copiar endereço' })).toBeVisible();
  await freezeClock(page);

  // Shown and hidden again in between: the same contract keeps the mark.
  await base.getByRole('button', { name: 'Copiar endereço' }).click();
  await fake.emit(page, 'flyout_reset', null, null);
  await fake.settle(page, 0, true, null);
  await expect(copied).toBeVisible();
  await page.clock.runFor(2000);
  await expect(copied).toHaveCount(0);

  // The contract changed while the clipboard was busy: no mark for the old address.
  await base.getByRole('button', { name: 'Copiar endereço' }).click();
  const other = {
    ...noResources,
    dralvex: { state: { type: 'connected', contractId: 'ctr-2000' } },
    operational: {
      local: { observedContractId: 'ctr-2000' },
      remote: { contractId: 'ctr-2000', address: { type: 'https', host: 'ctr-2000.dralvex.tolvek.app' } },
    },
  };
  await push(page, snapshot(other));
  await expect(page.getByText('Contrato ctr-2000')).toBeVisible();
  await expect(base.locator('.bp-address-text')).toHaveText('ctr-2000.dralvex.tolvek.app');
  await page.clock.runFor(100); // the page's effects of the change have run
  await fake.settle(page, 1, true, null);
  expect(await fake.clipboard(page)).toEqual(['https://ctr-1042.dralvex.tolvek.app/dralvex', 'https://ctr-1042.dralvex.tolvek.app/dralvex']);
  await page.clock.runFor(10);
  await expect(copied).toHaveCount(0);
  await expect(base.getByRole('button', { name: 'Copiar endereço' }).locator('svg.icon-copy')).toHaveCount(1);
});

test('a stale address is the last confirmed one and cannot be opened', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: snapshot({ ...noResources, operational: { remote: { freshness: 'stale' } } }) });
  await expect(page.getByText('Último endereço confirmado')).toBeVisible();
  await expect(page.getByRole('button', { name: 'Abrir no navegador' })).toBeDisabled();
  await shot(page, 'flyout-stale', 'main');
});

test('the window height follows the content within 232..700', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: snapshot(noResources) });
  await expect.poll(async () => (await fake.shellActions(page)).filter((a) => a.type === 'setFlyoutContentHeight').at(-1)).toEqual({
    type: 'setFlyoutContentHeight',
    height: 232,
  });
  await push(page, fixtures.published);
  await expect(page.getByRole('region', { name: 'Recursos adicionais' })).toBeVisible();
  const expected = await page.locator('.flyout').evaluate((el) => Math.min(700, Math.max(232, Math.ceil(el.scrollHeight))));
  expect(expected).toBeGreaterThan(232);
  await expect.poll(async () => (await fake.shellActions(page)).filter((a) => a.type === 'setFlyoutContentHeight').at(-1)).toEqual({
    type: 'setFlyoutContentHeight',
    height: expected,
  });
});

test('the resource list fits the flyout height', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: fixtures.published });
  const list = page.locator('.rp-list');
  await expect(list).toHaveCSS('max-height', '264px');
  await fake.emit(page, 'shell_geometry', { maxHeight: 500 }, null);
  await expect(list).toHaveCSS('max-height', '178px');
  expect((await list.boundingBox())!.height).toBeLessThanOrEqual(178);
  await fake.emit(page, 'shell_geometry', { maxHeight: 321 }, null);
  await expect(list).toHaveCSS('max-height', '0px');
});

test('the resources panel lists the live items with their state', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: fixtures.published });
  const panel = page.getByRole('region', { name: 'Recursos adicionais' });
  await expect(panel.getByRole('heading')).toHaveText('Recursos (4)');
  await expect(panel.getByRole('button', { name: 'Arquivo antigo' })).toHaveCount(0);
  const rows = panel.locator('.rp-row');
  await expect(rows.locator('.rp-state')).toHaveText(['Publicado', 'Pausado', 'Confirmando', 'Aplicando']);
  await expect(rows.first().locator('.rp-state')).toHaveClass(/tone-good/);
  await expect(panel.getByRole('button', { name: 'Abrir Painel de reservas' })).toBeEnabled();
  await expect(panel.getByRole('button', { name: 'Abrir Câmeras do estoque' })).toBeDisabled();
  await expect(panel.getByRole('button', { name: 'Ver todos os recursos' })).toHaveCount(0);
  await shot(page, 'flyout-resources-ready', 'main');
  await panel.getByRole('button', { name: 'Painel de reservas', exact: true }).click();
  await panel.getByRole('button', { name: 'Adicionar' }).click();
  const opens = (await fake.shellActions(page)).filter((a) => a.type === 'openAuxiliary');
  expect(opens).toEqual([
    { type: 'openAuxiliary', target: { section: 'resources', resourceId: fixtures.published.resources!.items[0]!.resourceId, create: false } },
    { type: 'openAuxiliary', target: { section: 'resources', resourceId: null, create: true } },
  ]);
});

test('offline resources are read-only, with more pages behind "Ver todos os recursos"', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: snapshot({ resources: { online: false, nextCursor: 5 } }) });
  const panel = page.getByRole('region', { name: 'Recursos adicionais' });
  await expect(panel.getByText('Últimos dados conhecidos · somente consulta')).toBeVisible();
  await expect(panel.locator('.rp-state').first()).toHaveText('Sem confirmação');
  await expect(panel.getByRole('button', { name: 'Adicionar' })).toBeDisabled();
  await shot(page, 'flyout-resources-offline', 'main');
  await panel.getByRole('button', { name: 'Ver todos os recursos' }).click();
  expect((await fake.shellActions(page)).filter((a) => a.type === 'openAuxiliary')).toEqual([
    { type: 'openAuxiliary', target: { section: 'resources', resourceId: null, create: false } },
  ]);
});

test('only deleted items: "(0)" and "Nenhum recurso adicional."', async ({ page }) => {
  const deletedOnly = snapshot({ resources: { items: [fixtures.published.resources!.items[3]] } });
  await openPage(page, { surface: 'main', snapshot: deletedOnly });
  const panel = page.getByRole('region', { name: 'Recursos adicionais' });
  await expect(panel.getByRole('heading')).toHaveText('Recursos (0)');
  await expect(panel.getByText('Nenhum recurso adicional.')).toBeVisible();
  await shot(page, 'flyout-resources-empty', 'main');
});

test('the options menu by keyboard', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: snapshot(noResources) });
  const button = page.getByRole('button', { name: 'Mais opções' });
  await button.click();
  const about = page.getByRole('menuitem', { name: 'Sobre o aplicativo' });
  const diag = page.getByRole('menuitem', { name: 'Diagnóstico' });
  await expect(about).toBeFocused();
  await expect(button).toHaveAttribute('aria-expanded', 'true');
  await shot(page, 'flyout-menu', 'main');
  await page.keyboard.press('End');
  await expect(diag).toBeFocused();
  await page.keyboard.press('ArrowDown');
  await expect(about).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await expect(diag).toBeFocused();
  await page.keyboard.press('Home');
  await expect(about).toBeFocused();
  await page.keyboard.press('Escape');
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(button).toBeFocused();
  expect((await fake.shellActions(page)).some((a) => a.type === 'hideFlyout')).toBe(false);
  await page.keyboard.press('ArrowDown');
  await expect(about).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByRole('menu')).toHaveCount(0);
  await expect(button).toBeFocused();
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await expect(button).toBeFocused();
  expect((await fake.shellActions(page)).filter((a) => a.type === 'openAuxiliary')).toEqual([
    { type: 'openAuxiliary', target: { section: 'diagnostics', resourceId: null, create: false } },
  ]);
  await page.keyboard.press('Escape');
  expect((await fake.shellActions(page)).at(-1)).toEqual({ type: 'hideFlyout' });
});

test('a verification that ends after a reset shows nothing', async ({ page }) => {
  await page.clock.install();
  await openPage(page, { surface: 'main', snapshot: state('installationMissing'), hold: ['inspectDralvex'] });
  const check = page.getByRole('button', { name: 'Verificar agora' });
  // The page's effects run after a frame, on the installed clock: frozen
  // before its first snapshot is shown, it stays at "Conectando ao serviço…".
  await expect(check).toBeVisible();
  await freezeClock(page);
  await check.click();
  await expect(page.getByRole('button', { name: 'Verificando…' })).toBeDisabled();
  await fake.emit(page, 'flyout_reset', null, null);
  await fake.settle(page, 0, true, { requestId: '00000000-0000-4000-8000-000000000001' });
  await expect(check).toBeEnabled();
  await expect(page.getByText('Verificação concluída')).toHaveCount(0);
  await check.click();
  await fake.settle(page, 1, true, { requestId: '00000000-0000-4000-8000-000000000002' });
  await expect(page.getByText('Verificação concluída')).toBeVisible();
  await page.clock.runFor(2000);
  await expect(page.getByText('Verificação concluída')).toHaveCount(0);
});

test('a failed verification shows its summary with the failure as detail', async ({ page }) => {
  await openPage(page, {
    surface: 'main',
    snapshot: state('notActivated'),
    actionErrors: { inspectDralvex: { code: 'desktop_request_pending', correlationId: null } },
  });
  await page.getByRole('button', { name: 'Verificar agora' }).click();
  const alert = page.getByRole('alert');
  await expect(alert).toHaveText('Não foi possível verificar.');
  await expect(alert).toHaveAttribute('title', 'Não foi possível concluir. Código: desktop_request_pending. Atualize o estado e tente novamente.');
  await shot(page, 'flyout-error', 'main');
});

test('a window that cannot open shows the shell failure text', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: fixtures.published, shellErrors: { openAuxiliary: 'desktop_editor_open' } });
  await page.getByRole('button', { name: 'Painel de reservas', exact: true }).click();
  const alert = page.getByRole('alert');
  await expect(alert).toHaveText('Não foi possível abrir a janela.');
  await expect(alert).toHaveAttribute('title', 'Há uma edição aberta. Conclua ou cancele essa edição antes de abrir outra seção.');
});
