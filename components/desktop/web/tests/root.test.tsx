import { act, cleanup, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { connectShell } from '../src/shell';
import { subscribeSnapshots } from '../src/snapshot';
import { Root } from '../src/views/Root';
import { installFakeShell, type FakeShellConfig } from './fakeTransport';
import { fixtures } from './fixtures';

const auxiliary = {
  mode: 'dralvexFlyout',
  surface: 'auxiliary',
  version: '0.1.101',
  target: { section: 'settings', resourceId: null, create: false },
  maxFlyoutHeight: 700,
};

function start(config: Partial<FakeShellConfig>) {
  const fake = installFakeShell({ label: 'auxiliary-settings', context: auxiliary, snapshot: fixtures.published, ...config });
  render(<Root shell={connectShell()} />);
  return fake;
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('root', () => {
  it('shows the About view once context and snapshot are in, and signals ready once', async () => {
    const fake = start({});
    expect(screen.getByRole('status').textContent).toBe('Conectando ao serviço…');
    await screen.findByRole('heading', { name: 'VPN Tolvek' });
    expect(document.documentElement.classList.contains('surface-auxiliary')).toBe(true);
    expect(document.documentElement.style.getPropertyValue('--flyout-max-height')).toBe('700px');
    await waitFor(() => expect(fake.shellActions()).toEqual([{ type: 'auxiliaryReady' }]));
    act(() => fake.emit('desktop_snapshot', { ...fixtures.published, sequence: '18446744073709551615', desktopUpdateAvailable: true }));
    await screen.findByText('Uma atualização está pronta para aplicar.');
    await new Promise((r) => setTimeout(r, 5));
    expect(fake.shellActions()).toEqual([{ type: 'auxiliaryReady' }]);
  });

  it('keeps showing the failure text while no snapshot came, and is ready anyway', async () => {
    const fake = start({ snapshot: null, snapshotError: { code: 'desktop_snapshot_failed' } });
    await screen.findByText('Não foi possível concluir. Código: desktop_snapshot_failed. Atualize o estado e tente novamente.');
    await waitFor(() => expect(fake.shellActions()).toEqual([{ type: 'auxiliaryReady' }]));
  });

  it('stays on the failure text when the context fails', async () => {
    start({ context: null, contextError: 'desktop_context_failed' });
    await screen.findByText('Não foi possível comunicar com o aplicativo. Tente novamente.');
  });

  it('ignores events addressed to another window', async () => {
    const fake = start({});
    await screen.findByText('Nenhuma atualização pendente informada.');
    act(() => fake.emit('desktop_snapshot', { ...fixtures.serviceUnavailable, sequence: '18446744073709551615' }, 'main'));
    await new Promise((r) => setTimeout(r, 5));
    expect(screen.queryByText('Estado da atualização não confirmado.')).toBeNull();
    act(() => fake.emit('desktop_snapshot', { ...fixtures.serviceUnavailable, sequence: '18446744073709551615' }, 'auxiliary-settings'));
    await screen.findByText('Estado da atualização não confirmado.');
  });
});

describe('snapshot subscription', () => {
  it('listens before it fetches and drops everything once stopped', async () => {
    const fake = installFakeShell({ label: 'main', context: null, snapshot: { ...fixtures.published, sequence: '3' }, hold: ['get_snapshot'] });
    const shell = connectShell();
    const seen: string[] = [];
    const failures: unknown[] = [];
    const sub = subscribeSnapshots(shell, (s) => seen.push(s.sequence), (e) => failures.push(e));
    await waitFor(() => expect(fake.held).toHaveLength(1));
    fake.emit('desktop_snapshot', { ...fixtures.published, sequence: '4' });
    fake.settle(0, true, { ...fixtures.published, sequence: '3' });
    await waitFor(() => expect(seen).toEqual(['4', '3']));
    sub.stop();
    fake.emit('desktop_snapshot', { ...fixtures.published, sequence: '5' });
    expect(seen).toEqual(['4', '3']);
    expect(failures).toEqual([]);
  });
});
