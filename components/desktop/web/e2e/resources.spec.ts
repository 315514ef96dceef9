import { fixtures, item, merge, snapshot } from '../tests/fixtures';
import type { DesktopSnapshot } from '../src/types';
import { expect, expectInsideWindow, fake, freezeClock, openPage, push, shot, test } from './helpers';

const items = fixtures.published.resources!.items;
const [reservas, cameras, planilhas, arquivo] = items as [typeof items[0], typeof items[0], typeof items[0], typeof items[0]];
const title = (page: import('@playwright/test').Page) => page.locator('#rv-title');
const footerButtons = (page: import('@playwright/test').Page) => page.locator('.rv-surface .rv-footer button');

test.describe('details', () => {
  const CASES: [string, Record<string, unknown>, string[]][] = [
    ['active', {}, ['Excluir', 'Pausar', 'Editar']],
    ['paused', { intent: 'paused', actions: { resume: { allowed: true, reason: null } } }, ['Excluir', 'Retomar', 'Editar']],
    ['paused, resume not allowed', { intent: 'paused' }, ['Excluir', 'Editar']],
    ['deleted', { intent: 'deleted', actions: { restore: { allowed: true, reason: null } } }, ['Excluir', 'Restaurar', 'Editar']],
    ['unknown intent', { intent: 'archived' }, ['Excluir', 'Editar']],
    ['pause not allowed', { actions: { pause: { allowed: false, reason: 'x' } } }, ['Excluir', 'Editar']],
    ['nothing editable', { actions: { editMetadata: { allowed: false, reason: 'x' }, editRoute: { allowed: false, reason: 'x' }, delete: { allowed: false, reason: 'x' } } }, ['Pausar']],
    ['pending', { pending: true }, ['Verificar resultado']],
  ];
  for (const [name, patch, offered] of CASES) {
    test(`offers by intent and permission: ${name}`, async ({ page }) => {
      const s = snapshot({ resources: { items: [item(0, patch)] } });
      await openPage(page, { surface: 'resources', snapshot: s, resourceId: reservas.resourceId });
      await expect(title(page)).toHaveText(reservas.displayName);
      await expect(footerButtons(page)).toHaveText(offered);
    });
  }

  test('a pending confirmation locks every change and offers only "Verificar resultado"', async ({ page }) => {
    const s = snapshot({ resources: { pendingOperations: [{ operationId: 'a0000000-0000-4000-8000-000000000001', phase: 'requires_confirmation', resultCode: null }] } });
    await openPage(page, { surface: 'resources', snapshot: s, resourceId: reservas.resourceId });
    await expect(footerButtons(page)).toHaveText(['Verificar resultado']);
    await page.getByRole('button', { name: 'Verificar resultado' }).click();
    expect(await fake.actions(page)).toContainEqual({ type: 'refreshResources', expectedProjectionGeneration: '41' });
  });

  test('shows the details texts in order', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await expect(title(page)).toBeFocused();
    await expect(page.locator('.rv-body > *')).toHaveText([
      'Agenda das salas de reunião.\nAcesso da recepção.',
      'Publicado',
      'Endereço público',
      'reservas.ctr-1042.tolvek.app',
      'Destino local',
      'http://127.0.0.1:8080',
    ]);
    await expectInsideWindow(page);
    await shot(page, 'resources-details', 'resources');
  });

  test('copies the public address with a 2-second "Copiado"', async ({ page }) => {
    await page.clock.install();
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await expect(title(page)).toHaveText(reservas.displayName);
    await freezeClock(page);
    const copy = page.getByRole('button', { name: 'Copiar endereço de Painel de reservas' });
    await expect(copy).toHaveAttribute('title', 'Copiar endereço');
    await copy.click();
    await expect(page.locator('.rv-address').getByRole('status')).toHaveText('Copiado');
    expect(await fake.clipboard(page)).toEqual(['https://reservas.ctr-1042.tolvek.app/']);
    await page.clock.runFor(2000);
    await expect(page.locator('.rv-address').getByRole('status')).toHaveCount(0);
    await page.getByRole('button', { name: 'Abrir Painel de reservas' }).click();
    expect(await fake.actions(page)).toContainEqual({ type: 'openResource', resourceId: reservas.resourceId, expectedGeneration: '7' });
  });

  test('offline the last known address is still copied; a second copy restarts "Copiado"; one after the account changed shows nothing', async ({ page }) => {
    await page.clock.install();
    const offline = snapshot({ resources: { online: false } });
    await openPage(page, { surface: 'resources', snapshot: offline, resourceId: reservas.resourceId, hold: ['clipboard'] });
    await expect(title(page)).toHaveText(reservas.displayName);
    await freezeClock(page);
    const copy = page.getByRole('button', { name: 'Copiar endereço de Painel de reservas' });
    const copied = page.locator('.rv-address').getByRole('status');
    await expect(copy).toHaveAttribute('title', 'Copiar último endereço conhecido');

    await copy.click();
    await fake.settle(page, 0, true, null);
    await expect(copied).toHaveText('Copiado');
    await page.clock.runFor(1500);
    await copy.click();
    await fake.settle(page, 1, true, null);
    await page.clock.runFor(1500);
    await expect(copied).toHaveText('Copiado');
    await page.clock.runFor(600);
    await expect(copied).toHaveCount(0);
    expect(await fake.clipboard(page)).toEqual(['https://reservas.ctr-1042.tolvek.app/', 'https://reservas.ctr-1042.tolvek.app/']);

    await copy.click();
    await push(page, merge(offline, { resources: { subjectId: 'ctr-2000' } }));
    await page.clock.runFor(100);
    await fake.settle(page, 2, true, null);
    await page.clock.runFor(100);
    await expect(page.getByRole('status').filter({ hasText: 'Copiado' })).toHaveCount(0);
  });

  test('a clipboard failure shows its text, never over an error that came meanwhile; the next copy clears it', async ({ page }) => {
    await openPage(page, {
      surface: 'resources',
      snapshot: fixtures.published,
      resourceId: reservas.resourceId,
      hold: ['clipboard'],
      actionErrors: { openResource: { code: 'desktop_unsafe_url', correlationId: null } },
    });
    const copy = page.getByRole('button', { name: 'Copiar endereço de Painel de reservas' });
    const alert = page.getByRole('alert');
    const actionText = 'Não foi possível concluir. Código: desktop_unsafe_url. Atualize o estado e tente novamente.';
    await copy.click();
    await page.getByRole('button', { name: 'Abrir Painel de reservas' }).click();
    await expect(alert).toHaveText(actionText);
    await fake.settle(page, 0, false, 'denied');
    await expect(page.getByRole('button', { name: 'Abrir Painel de reservas' })).toBeEnabled();
    await expect(alert).toHaveText(actionText);

    await copy.click();
    await expect(alert).toHaveText(actionText);
    await fake.settle(page, 1, false, 'denied');
    await expect(alert).toHaveText('Não foi possível copiar. Tente novamente.');
    await copy.click();
    await expect(alert).toHaveCount(0);
  });

  test('"Excluir" confirmed returns to the details', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.locator('.rv-surface').getByRole('button', { name: 'Excluir' }).click();
    const dialog = page.getByRole('dialog', { name: 'Excluir recurso?' });
    await expect(dialog).toBeVisible();
    await expect(dialog.getByRole('button', { name: 'Cancelar alteração' })).toBeFocused();
    await expect(dialog.locator('p')).toHaveText(['Painel de reservas', 'O acesso remoto será encerrado. Você poderá restaurar o recurso posteriormente.']);
    await shot(page, 'resources-confirm-delete', 'resources');
    await dialog.getByRole('button', { name: 'Confirmar Excluir' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(title(page)).toHaveText('Painel de reservas');
    expect(await fake.actions(page)).toContainEqual({ type: 'deleteResource', resourceId: reservas.resourceId, expectedGeneration: '7' });
    await push(page, snapshot({ resources: { items: [item(0, { intent: 'deleted', actions: { restore: { allowed: true, reason: null } } })] } }));
    await expect(page.locator('.chip')).toHaveText('Excluído');
  });

  test('"Cancelar alteração" and Escape in the dialog return to the details, the window stays', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Pausar' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pausar recurso?' });
    await expect(dialog.getByText('O acesso remoto ficará indisponível até você retomar este recurso.')).toBeVisible();
    await shot(page, 'resources-confirm-pause', 'resources');
    await dialog.getByRole('button', { name: 'Cancelar alteração' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(title(page)).toHaveText('Painel de reservas');
    await page.getByRole('button', { name: 'Pausar' }).click();
    await expect(dialog).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(title(page)).toHaveText('Painel de reservas');
    expect((await fake.shellActions(page)).some((a) => a.type === 'closeAuxiliary')).toBe(false);
    expect((await fake.actions(page)).some((a) => a.type === 'pauseResource')).toBe(false);
  });

  test('Escape does nothing while the confirmed change is outstanding', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId, hold: ['pauseResource'] });
    await page.getByRole('button', { name: 'Pausar' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pausar recurso?' });
    await dialog.getByRole('button', { name: 'Confirmar Pausar' }).click();
    await expect.poll(() => fake.heldCount(page)).toBe(1);
    await page.keyboard.press('Escape');
    await expect(dialog).toBeVisible();
    await fake.emit(page, 'auxiliary_close_requested', null);
    await expect(dialog).toBeVisible();
    expect((await fake.shellActions(page)).some((a) => a.type === 'closeAuxiliary')).toBe(false);
    await fake.settle(page, 0, true, { requestId: '00000000-0000-4000-8000-000000000009' });
    await expect(dialog).toHaveCount(0);
    await expect(title(page)).toHaveText('Painel de reservas');
  });

  test('a failure arriving after the dialog changed shows nothing', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId, hold: ['openResource', 'shell:closeAuxiliary'] });
    await page.getByRole('button', { name: 'Abrir Painel de reservas' }).click();
    await expect.poll(() => fake.heldCount(page)).toBe(1);
    // Escape leaves the details while the answer is outstanding.
    await page.keyboard.press('Escape');
    await expect(page.getByRole('heading', { name: 'Recurso indisponível' })).toBeVisible();
    await fake.settle(page, 0, false, { code: 'desktop_unsafe_url', correlationId: null });
    await expect(page.getByRole('button', { name: 'Fechar' })).toBeEnabled();
    await expect(page.getByRole('status')).toHaveText('Aguardando a configuração do recurso.');
  });

  test('the same failure in the details is shown', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId, actionErrors: { openResource: { code: 'desktop_unsafe_url', correlationId: null } } });
    await page.getByRole('button', { name: 'Abrir Painel de reservas' }).click();
    await expect(page.getByRole('alert')).toHaveText('Não foi possível concluir. Código: desktop_unsafe_url. Atualize o estado e tente novamente.');
  });

  test('a failed action shows the command failure text in the details', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId, actionErrors: { pauseResource: { code: 'resource_projection_stale', correlationId: null } } });
    await page.getByRole('button', { name: 'Pausar' }).click();
    await page.getByRole('button', { name: 'Confirmar Pausar' }).click();
    await expect(page.getByRole('dialog').getByRole('alert')).toHaveText('Não foi possível concluir. Código: resource_projection_stale. Atualize o estado e tente novamente.');
    await shot(page, 'resources-confirm-error', 'resources');
  });

  test('a resource that left the page', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await expect(title(page)).toHaveText(reservas.displayName);
    await push(page, snapshot({ resources: { items: [item(1)] } }));
    await expect(title(page)).toHaveText('Recurso indisponível');
    await expect(page.getByText('O recurso não está mais disponível nesta consulta. Feche os detalhes e atualize a lista.')).toBeVisible();
  });
});

test.describe('targets', () => {
  test('a resource not on the page leaves the wait view', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: 'ffffffff-0000-4000-8000-000000000000' });
    await expect(page.getByRole('heading', { name: 'Recurso indisponível' })).toBeVisible();
    await expect(page.getByRole('status')).toHaveText('Aguardando a configuração do recurso.');
    await shot(page, 'resources-wait', 'resources');
  });

  test('"Ver todos os recursos" opens the wait view', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: null });
    await expect(page.getByRole('heading', { name: 'Recurso indisponível' })).toBeVisible();
    await page.getByRole('button', { name: 'Fechar' }).click();
    expect((await fake.shellActions(page)).at(-1)).toEqual({ type: 'closeAuxiliary' });
  });

  test('a new target is ignored while confirming and while a draft is open', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Pausar' }).click();
    await expect(page.getByRole('dialog')).toBeVisible();
    await fake.emit(page, 'auxiliary_target', { section: 'resources', resourceId: cameras.resourceId, create: false });
    await expect(page.getByRole('dialog', { name: 'Pausar recurso?' })).toBeVisible();
    await page.getByRole('button', { name: 'Cancelar alteração' }).click();
    await page.getByRole('button', { name: 'Editar' }).click();
    await expect(title(page)).toHaveText('Editar recurso');
    await fake.emit(page, 'auxiliary_target', { section: 'resources', resourceId: cameras.resourceId, create: false });
    await page.waitForTimeout(50);
    await expect(title(page)).toHaveText('Editar recurso');
  });

  test('the window waits for resources', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: snapshot({ resources: null }) });
    await expect(page.getByRole('heading', { name: 'Recursos' })).toBeVisible();
    await expect(page.getByText('Aguardando recursos do serviço.')).toBeVisible();
  });
});

test.describe('editor', () => {
  const create = (page: import('@playwright/test').Page, extra: Record<string, unknown> = {}) =>
    openPage(page, { surface: 'resources', snapshot: fixtures.published, create: true, ...extra });

  test('a new resource starts with http, 127.0.0.1 and 80, and follows the protocol until the port is typed', async ({ page }) => {
    await create(page);
    await expect(title(page)).toHaveText('Novo recurso');
    await expect(page.locator('#resource-name')).toBeFocused();
    expect((await fake.actions(page))[0]).toMatchObject({ type: 'setResourceEditorOpen', open: true });
    const scheme = page.getByRole('combobox', { name: 'Protocolo do destino' });
    const port = page.getByRole('textbox', { name: 'Porta do destino' });
    await expect(scheme).toHaveValue('http');
    await expect(page.getByRole('textbox', { name: 'IP local do destino' })).toHaveValue('127.0.0.1');
    await expect(port).toHaveValue('80');
    await scheme.selectOption('https');
    await expect(port).toHaveValue('443');
    await expect(page.locator('#resource-origin-help')).toHaveText('O destino HTTPS precisa apresentar um certificado válido e confiável.');
    await scheme.selectOption('tcp');
    await expect(port).toHaveValue('5086');
    await port.fill('8080');
    await scheme.selectOption('http');
    await expect(port).toHaveValue('8080');
    await expect(page.locator('.rv-form .notice')).toHaveText('O endereço ficará público, sem proteção adicional do VPN Tolvek.');
    await expect(page.locator('.label-suffix')).toHaveText('.ctr-1042.tolvek.app');
  });

  test('an invalid submit shows every message and focuses the first invalid field', async ({ page }) => {
    await create(page);
    await page.locator('#resource-name').fill('Painel de controle');
    await page.locator('#resource-host').fill('8.8.8.8');
    await page.locator('#resource-port').fill('0');
    await page.getByRole('button', { name: 'Criar recurso' }).click();
    await expect(page.locator('#resource-label')).toBeFocused();
    await expect(page.locator('#error-label')).toHaveText('Use até 63 letras minúsculas, números ou hífens, sem hífen nas extremidades.');
    await expect(page.locator('#error-originHost')).toHaveText('Informe um IPv4 privado da sua rede ou de loopback, como 127.0.0.1.');
    await expect(page.locator('#error-originPort')).toHaveText('Informe uma porta de 1 a 65535.');
    await expect(page.locator('#resource-host')).toHaveAttribute('aria-describedby', 'error-originHost');
    await expect(page.locator('#resource-label')).toHaveAttribute('aria-invalid', 'true');
    await expectInsideWindow(page);
    await shot(page, 'resources-editor-errors', 'resources');
    await page.locator('#resource-port').fill('00080');
    await expect(page.locator('#error-originPort')).toHaveCount(0);
    await expect(page.locator('#error-originHost')).toHaveCount(1);
    expect((await fake.actions(page)).filter((a) => a.type === 'createResource')).toEqual([]);
  });

  test('creates with the form as typed, the empty description left out; applied closes the window', async ({ page }) => {
    await create(page);
    await page.locator('#resource-name').fill(' Painel ');
    await page.locator('#resource-label').fill('painel');
    await page.locator('#resource-port').fill('00080');
    await page.locator('#resource-port').press('Enter');
    await expect(page.getByRole('button', { name: 'Aguardando…' })).toBeDisabled();
    await expect(page.locator('.rv-form .notice')).toHaveText('A alteração foi enviada. Aguarde a confirmação antes de repetir.');
    const sent = (await fake.actions(page)).filter((a) => a.type === 'createResource');
    expect(sent).toEqual([{ type: 'createResource', expectedNamespaceGeneration: '12', form: { displayName: ' Painel ', label: 'painel', originScheme: 'http', originHost: '127.0.0.1', originPort: '00080' } }]);
    await push(page, snapshot({ resources: { lastSubmission: { requestId: '00000000-0000-4000-8000-000000000002', outcome: 'applied', code: null } } }));
    await expect.poll(async () => (await fake.shellActions(page)).at(-1)).toEqual({ type: 'closeAuxiliary' });
    expect((await fake.actions(page)).at(-1)).toMatchObject({ type: 'setResourceEditorOpen', open: false });
  });

  test('Escape does nothing while the submission is outstanding, then asks before closing', async ({ page }) => {
    await create(page, { hold: ['createResource'] });
    await page.locator('#resource-name').fill('Painel');
    await page.locator('#resource-label').fill('painel');
    await page.getByRole('button', { name: 'Criar recurso' }).click();
    await expect.poll(() => fake.heldCount(page)).toBe(1);
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog')).toHaveCount(0);
    await expect(page.locator('#resource-name')).toHaveValue('Painel');
    await fake.settle(page, 0, true, { requestId: '00000000-0000-4000-8000-000000000009' });
    await expect(page.getByRole('button', { name: 'Aguardando…' })).toBeDisabled();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('dialog', { name: 'Fechar formulário?' })).toBeVisible();
    expect((await fake.shellActions(page)).some((a) => a.type === 'closeAuxiliary')).toBe(false);
  });

  test('editing sends a cleared description; applied returns to the details', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Editar' }).click();
    await expect(title(page)).toHaveText('Editar recurso');
    await expect(page.locator('.rv-form .notice')).toHaveText('O nome não altera o acesso publicado.');
    const scheme = page.getByRole('combobox', { name: 'Protocolo do destino' });
    await scheme.selectOption('https');
    await expect(page.getByRole('textbox', { name: 'Porta do destino' })).toHaveValue('8080');
    await expect(page.locator('.rv-form .notice')).toHaveText('Alterar o endereço ou o destino pode interromper brevemente as conexões deste recurso.');
    await scheme.selectOption('http');
    await page.locator('#resource-description').fill('');
    await page.getByRole('button', { name: 'Salvar alterações' }).click();
    const sent = (await fake.actions(page)).filter((a) => a.type === 'replaceResource');
    expect(sent).toEqual([{ type: 'replaceResource', resourceId: reservas.resourceId, expectedGeneration: '7', expectedDesiredRevisionNumber: '3',
      form: { displayName: 'Painel de reservas', description: '', label: 'reservas', originScheme: 'http', originHost: '127.0.0.1', originPort: '8080' } }]);
    await push(page, snapshot({ resources: { lastSubmission: { requestId: '00000000-0000-4000-8000-000000000002', outcome: 'applied', code: null } } }));
    await expect(title(page)).toHaveText('Painel de reservas');
    expect((await fake.shellActions(page)).some((a) => a.type === 'closeAuxiliary')).toBe(false);
  });

  test('a rejection shows its code, or "resource_command_rejected", and unlocks the form', async ({ page }) => {
    await create(page);
    await page.locator('#resource-name').fill('Painel');
    await page.locator('#resource-label').fill('painel');
    await page.getByRole('button', { name: 'Criar recurso' }).click();
    await expect(page.getByRole('button', { name: 'Aguardando…' })).toBeVisible();
    const rid = '00000000-0000-4000-8000-000000000002';
    await push(page, snapshot({ resources: { lastSubmission: { requestId: rid, outcome: 'rejected', code: null } } }));
    await expect(page.locator('.rv-error')).toHaveText('Não foi possível concluir. Código: resource_command_rejected. Atualize o estado e tente novamente.');
    await expect(page.locator('#resource-name')).toBeEnabled();
    await expect(page.getByRole('button', { name: 'Criar recurso' })).toBeEnabled();
    await page.getByRole('button', { name: 'Criar recurso' }).click();
    await push(page, snapshot({ resources: { lastSubmission: { requestId: '00000000-0000-4000-8000-000000000003', outcome: 'rejected', code: 'resource_invalid' } } }));
    await expect(page.locator('.rv-error')).toHaveText('Não foi possível concluir. Código: resource_invalid. Atualize o estado e tente novamente.');
  });

  test('an unconfirmed submission stays locked with its notice and "Verificar conexão"', async ({ page }) => {
    await create(page);
    await page.locator('#resource-name').fill('Painel');
    await page.locator('#resource-label').fill('painel');
    await page.getByRole('button', { name: 'Criar recurso' }).click();
    await push(page, snapshot({ resources: { lastSubmission: { requestId: '00000000-0000-4000-8000-000000000002', outcome: 'unconfirmed', code: null } } }));
    await expect(page.locator('.rv-error')).toHaveText('O resultado ainda não foi confirmado. Seu rascunho foi mantido. Verifique o resultado antes de repetir a alteração.');
    await expect(page.locator('#resource-name')).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Aguardando…' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Verificar conexão' })).toBeEnabled();
    await page.getByRole('button', { name: 'Fechar formulário' }).click();
    const dialog = page.getByRole('dialog', { name: 'Fechar formulário?' });
    await expect(dialog.getByText('A alteração já foi enviada e pode ser concluída. Fechar o formulário não cancela a solicitação.')).toBeVisible();
    await expect(dialog.getByRole('button', { name: 'Continuar aguardando' })).toBeFocused();
    await shot(page, 'resources-prompt-submitted', 'resources');
  });

  test('a generation change makes the draft stale', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Editar' }).click();
    await expect(page.getByRole('button', { name: 'Salvar alterações' })).toBeEnabled();
    await push(page, snapshot({ resources: { items: [item(0, { generation: '8' })] } }));
    await expect(page.locator('.rv-form .notice')).toHaveText('A configuração mudou no servidor. Seu rascunho foi mantido; feche e reabra o formulário antes de salvar.');
    await expect(page.getByRole('button', { name: 'Salvar alterações' })).toBeDisabled();
    await expect(page.getByRole('button', { name: 'Verificar conexão' })).toBeVisible();
  });

  test('an identity change closes the editor with its text', async ({ page }) => {
    await create(page);
    await page.locator('#resource-name').fill('Painel');
    await push(page, snapshot({ resources: { namespace: { currentLabel: 'ctr-2000', desiredLabel: 'ctr-2000' } } }));
    await expect(page.getByRole('status')).toHaveText('A conta ou o endereço mudou. Abra o formulário novamente.');
    expect((await fake.actions(page)).at(-1)).toMatchObject({ type: 'setResourceEditorOpen', open: false });
  });

  test('unsaved input asks first; "Continuar editando" returns, "Descartar alterações" closes', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Editar' }).click();
    await page.locator('#resource-name').fill('Painel novo');
    await page.getByRole('button', { name: 'Cancelar edição' }).click();
    const dialog = page.getByRole('dialog', { name: 'Descartar alterações?' });
    await expect(dialog.getByText('Seu rascunho ainda não foi salvo. Você pode continuar editando ou descartá-lo.')).toBeVisible();
    await expect(dialog.getByRole('button', { name: 'Continuar editando' })).toBeFocused();
    await shot(page, 'resources-prompt-discard', 'resources');
    await dialog.getByRole('button', { name: 'Continuar editando' }).click();
    await expect(dialog).toHaveCount(0);
    await expect(page.locator('#resource-name')).toHaveValue('Painel novo');
    await page.keyboard.press('Escape');
    await expect(dialog).toBeVisible();
    await dialog.getByRole('button', { name: 'Descartar alterações' }).click();
    await expect(title(page)).toHaveText('Painel de reservas');
    const editor = (await fake.actions(page)).filter((a) => a.type === 'setResourceEditorOpen').map((a) => a.open);
    expect(editor).toEqual([true, false]);
  });

  test('a close request of the window with unsaved input: discarding closes the window', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Editar' }).click();
    await page.locator('#resource-name').fill('Painel novo');
    await fake.emit(page, 'auxiliary_close_requested', null);
    await page.getByRole('dialog').getByRole('button', { name: 'Descartar alterações' }).click();
    await expect.poll(async () => (await fake.shellActions(page)).at(-1)).toEqual({ type: 'closeAuxiliary' });
  });

  test('a clean editor of an existing resource closes back to its details', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: fixtures.published, resourceId: reservas.resourceId });
    await page.getByRole('button', { name: 'Editar' }).click();
    await page.getByRole('button', { name: 'Cancelar edição' }).click();
    await expect(title(page)).toHaveText('Painel de reservas');
  });

  test('the editor is announced closed when the view goes', async ({ page }) => {
    await create(page);
    await expect(title(page)).toHaveText('Novo recurso');
    await push(page, snapshot({ resources: null }));
    await expect(page.getByText('Aguardando recursos do serviço.')).toBeVisible();
    const editor = (await fake.actions(page)).filter((a) => a.type === 'setResourceEditorOpen').map((a) => a.open);
    expect(editor).toEqual([true, false]);
  });

  test('without a namespace the editor for a new resource does not open', async ({ page }) => {
    await openPage(page, { surface: 'resources', snapshot: snapshot({ resources: { namespace: null } }), create: true });
    await expect(page.getByRole('heading', { name: 'Recurso indisponível' })).toBeVisible();
    await page.waitForTimeout(50);
    expect((await fake.actions(page)).some((a) => a.type === 'setResourceEditorOpen')).toBe(false);
  });
});

test.describe('windows', () => {
  test('diagnostics', async ({ page }) => {
    await openPage(page, { surface: 'diagnostics', snapshot: fixtures.published });
    await expect(page.locator('.diag > h1, .diag > p, .diag h2, .diag dt, .diag dd')).toHaveText([
      'Diagnóstico', 'Contrato ctr-1042 · RECEPCAO-01',
      'Neste computador', 'Serviço VPN Tolvek', 'Comunicação estabelecida', 'Ativação Dralvex', 'Ativado', 'Resposta local', 'Respondendo',
      'Acesso remoto', 'Conexão do túnel', 'Conectado', 'Publicação', 'Publicado', 'Endereço de acesso',
      'https://ctr-1042.dralvex.tolvek.app/dralvex', 'Tipo de acesso', 'HTTPS',
    ]);
    await page.getByRole('button', { name: 'Copiar relatório' }).click();
    await expect(page.getByRole('status')).toHaveText('Relatório copiado.');
    expect((await fake.clipboard(page))[0]).toContain('VPN Tolvek — diagnóstico\nContrato ctr-1042 · RECEPCAO-01\nVersão: 0.1.101\n');
    await expectInsideWindow(page);
    await shot(page, 'diagnostics', 'diagnostics');
    await page.getByRole('button', { name: 'Fechar' }).click();
    expect((await fake.shellActions(page)).at(-1)).toEqual({ type: 'closeAuxiliary' });
  });

  test('diagnostics, not connected', async ({ page }) => {
    await openPage(page, { surface: 'diagnostics', snapshot: fixtures.serviceUnavailable, clipboardFails: true });
    await expect(page.getByText('Não foi possível confirmar os estados atuais com o serviço local.')).toBeVisible();
    await page.getByRole('button', { name: 'Copiar relatório' }).click();
    await expect(page.getByRole('alert')).toHaveText('Não foi possível copiar o relatório. Tente novamente.');
    await shot(page, 'diagnostics-offline', 'diagnostics');
  });

  const ABOUT: [string, DesktopSnapshot, string[]][] = [
    ['about-offline', merge(fixtures.serviceUnavailable, { desktopUpdateAvailable: true }), ['Estado da atualização não confirmado.']],
    ['about-update', snapshot({ desktopUpdateAvailable: true }), ['Uma atualização está pronta para aplicar.', 'Conclua as edições e feche as janelas para permitir a aplicação.']],
    ['about', fixtures.published, ['Nenhuma atualização pendente informada.']],
  ];
  for (const [name, s, lines] of ABOUT) {
    test(name, async ({ page }) => {
      await openPage(page, { surface: 'settings', snapshot: s });
      const about = page.getByRole('region', { name: 'Sobre o aplicativo' });
      await expect(about.locator('h1, h1 + p, h2, h2 ~ p')).toHaveText(['VPN Tolvek', 'Versão 0.1.101', 'Atualização da interface', ...lines]);
      await expectInsideWindow(page);
      await shot(page, name, 'settings');
    });
  }

  test('Escape outside a dialog closes the window; a refused close shows the shell text', async ({ page }) => {
    await openPage(page, { surface: 'settings', snapshot: fixtures.published, shellErrors: { closeAuxiliary: 'desktop_editor_open' } });
    await expect(page.getByText('VPN Tolvek', { exact: true })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page.getByRole('alert')).toHaveText('Há uma edição aberta. Conclua ou cancele essa edição antes de abrir outra seção.');
  });

  test('an enrollment window offers only "Fechar"', async ({ page }) => {
    await openPage(page, { surface: 'enrollment', snapshot: fixtures.published });
    await expect(page.getByRole('button')).toHaveText(['Fechar']);
    await expect(page.locator('#app')).toHaveText('Fechar');
    await shot(page, 'enrollment', 'enrollment');
    expect((await fake.actions(page)).length).toBe(0);
  });
});

void planilhas;
void arquivo;
