import { fixtures } from '../tests/fixtures';
import { expect, fake, openPage, push, test } from './helpers';

test('waits on "Conectando ao serviço…" until the context and a snapshot are there', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: fixtures.published, hold: ['get_snapshot'] });
  await expect(page.getByRole('status').first()).toHaveText('Conectando ao serviço…');
  await fake.settle(page, 0, true, fixtures.published);
  await expect(page.getByRole('region', { name: 'Acesso remoto Dralvex' })).toBeVisible();
});

test('a failed context shows its failure text', async ({ page }) => {
  await openPage(page, { surface: 'main', snapshot: fixtures.published, context: null, contextError: { code: 'desktop_shell_unavailable', correlationId: null } });
  await expect(page.getByRole('status')).toHaveText(
    'Não foi possível concluir. Código: desktop_shell_unavailable. Atualize o estado e tente novamente.',
  );
});

test('an auxiliary page signals ready once, also when the snapshot fetch fails', async ({ page }) => {
  await openPage(page, { surface: 'diagnostics', snapshot: null, snapshotError: 'desktop_snapshot_failed' });
  await expect(page.getByRole('status')).toHaveText('Não foi possível comunicar com o aplicativo. Tente novamente.');
  await push(page, fixtures.published);
  await expect(page.getByRole('heading', { name: 'Diagnóstico' })).toBeVisible();
  await push(page, fixtures.serviceUnavailable);
  await expect(page.getByText('Sem comunicação')).toBeVisible();
  const ready = (await fake.shellActions(page)).filter((a) => a.type === 'auxiliaryReady');
  expect(ready).toHaveLength(1);
});

test('a snapshot pushed between listening and the fetch is kept', async ({ page }) => {
  const newer = { ...fixtures.serviceUnavailable, sequence: '9007199254740993' };
  const older = { ...fixtures.published, sequence: '9007199254740992' };
  await openPage(page, { surface: 'main', snapshot: older, pushBeforeFetch: newer });
  await expect(page.getByText('Aguardando serviço local')).toBeVisible();
  await expect(page.getByText('Não foi possível consultar o serviço VPN Tolvek.')).toBeVisible();
});

test('a file dropped on an input is refused, text is accepted', async ({ page }) => {
  await openPage(page, { surface: 'resources', snapshot: fixtures.published, create: true });
  const name = page.getByRole('textbox', { name: 'Nome do recurso' });
  await expect(name).toBeFocused();
  const outcome = await page.evaluate(() => {
    const input = document.getElementById('resource-name')!;
    const drop = (withFile: boolean) => {
      const dt = new DataTransfer();
      if (withFile) dt.items.add(new File(['x'], 'x.txt', { type: 'text/plain' }));
      else dt.setData('text/plain', 'texto');
      const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      input.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const onBody = new DragEvent('dragover', { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true });
    document.body.dispatchEvent(onBody);
    return { file: drop(true), text: drop(false), body: onBody.defaultPrevented };
  });
  expect(outcome).toEqual({ file: true, text: false, body: true });
});

test('the page makes no network request beyond its own three files', async ({ page }) => {
  const urls: string[] = [];
  page.on('request', (r) => urls.push(new URL(r.url()).pathname));
  await openPage(page, { surface: 'main', snapshot: fixtures.published });
  await expect(page.getByRole('region', { name: 'Acesso remoto Dralvex' })).toBeVisible();
  expect(urls.filter((u) => !u.startsWith('data:')).sort()).toEqual(['/assets/index.js', '/assets/style.css', '/index.html']);
});
