import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { accessStatus, addressForm } from '../src/accessStatus';
import { diagnosticsModel } from '../src/diagnostics';
import { commandFailureText, shellFailureText } from '../src/failures';
import { managementAvailability, publicResourceUrl, resourceStateLabel } from '../src/presentation';
import { newerSnapshot } from '../src/snapshot';
import { TEXTS } from '../src/texts';
import { validateResourceForm, type ResourceForm } from '../src/validateResourceForm';
import type { DesktopSnapshot } from '../src/types';
import { fixtures, item, resources, snapshot } from './fixtures';

const seq = (sequence: string, tag = '') => ({ ...fixtures.connecting, sequence, tag }) as DesktopSnapshot & { tag: string };

describe('newer snapshot', () => {
  it.each([
    ['9007199254740992', '9007199254740993', 'b'],
    ['9007199254740993', '9007199254740992', 'a'],
    ['18446744073709551614', '18446744073709551615', 'b'],
    ['5', '5', 'a'],
    ['10', '9', 'a'],
  ])('%s then %s keeps %s', (first, second, kept) => {
    const a = seq(first, 'a');
    const b = seq(second, 'b');
    expect((newerSnapshot(a, b) as typeof a).tag).toBe(kept);
  });
  it('takes the first snapshot when none is held', () => {
    const b = seq('0', 'b');
    expect(newerSnapshot(null, b)).toBe(b);
  });
});

describe('failure texts', () => {
  it.each([
    [{ code: 'desktop_request_pending', correlationId: null }, 'Não foi possível concluir. Código: desktop_request_pending. Atualize o estado e tente novamente.'],
    [{ code: 'desktop_request_pending' }, 'Não foi possível concluir. Código: desktop_request_pending. Atualize o estado e tente novamente.'],
    [{ code: 'resource_invalid', correlationId: 'c0ffee00-0000-4000-8000-000000000001' }, 'Não foi possível concluir. Código: resource_invalid (c0ffee00-0000-4000-8000-000000000001). Atualize o estado e tente novamente.'],
    ['desktop_hide_failed', 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
    [{ correlationId: 'x' }, 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
    [{ code: 7 }, 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
    [new Error('transport'), 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
    [null, 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
  ])('command failure %j', (failure, text) => {
    expect(commandFailureText(failure)).toBe(text);
  });
  it.each([
    ['desktop_editor_open', 'Há uma edição aberta. Conclua ou cancele essa edição antes de abrir outra seção.'],
    ['desktop_window_opening', 'Aguarde a abertura da janela.'],
    ['desktop_shell_action_invalid', 'Não foi possível comunicar com o aplicativo. Tente novamente.'],
    [{ code: 'desktop_editor_open', correlationId: null }, 'Não foi possível concluir. Código: desktop_editor_open. Atualize o estado e tente novamente.'],
  ])('shell failure %j', (failure, text) => {
    expect(shellFailureText(failure)).toBe(text);
  });
});

describe('texts', () => {
  it('are exactly the committed list', () => {
    const golden = readFileSync(join(process.cwd(), 'tests/fixtures/texts.golden.txt'), 'utf8')
      .split('\n')
      .filter((l) => l !== '');
    expect([...new Set(Object.values(TEXTS))].sort()).toEqual([...new Set(golden)].sort());
  });
  it('keep their special characters', () => {
    expect(TEXTS.connecting.endsWith('\u2026')).toBe(true);
    for (const t of [TEXTS.checking, TEXTS.sending, TEXTS.waiting]) expect(t.endsWith('\u2026')).toBe(true);
    expect(TEXTS.reportTitle).toBe('VPN Tolvek \u2014 diagnóstico');
    expect(TEXTS.readOnlyNote).toContain(' \u00b7 ');
    expect(Object.values(TEXTS).some((t) => t.includes('...'))).toBe(false);
  });
});

// Access status: one snapshot per rule, each changing the published fixture.
const published = fixtures.published;
const remote = (p: Record<string, unknown>) => snapshot({ operational: { remote: p } });
const local = (p: Record<string, unknown>) => snapshot({ operational: { local: p } });
describe('access status', () => {
  it.each<[string, DesktopSnapshot, string, string, string]>([
    ['1 not connected', snapshot({ availability: 'serviceUnavailable' }), 'Estado não confirmado', 'Não foi possível obter uma confirmação atual do acesso remoto.', 'neutral'],
    ['1 no contract', snapshot({ dralvex: { state: { type: 'inspecting', contractId: null } } }), 'Estado não confirmado', 'Não foi possível obter uma confirmação atual do acesso remoto.', 'neutral'],
    ['1 no operational', snapshot({ operational: null }), 'Estado não confirmado', 'Não foi possível obter uma confirmação atual do acesso remoto.', 'neutral'],
    ['2 other contract, even with a reason', remote({ contractId: 'ctr-9', reason: 'superseded' }), 'Estado não confirmado', 'Aguardando os dados do contrato conectado.', 'neutral'],
    ['3 reason', remote({ reason: 'quarantined' }), 'Vínculo bloqueado', 'A identificação local mudou. Solicite à equipe a revisão do vínculo.', 'blocked'],
    ['3 reason over restricted', snapshot({ dralvex: { state: { type: 'restricted' } }, operational: { remote: { reason: 'user_disconnected' } } }), 'Acesso desconectado', 'O acesso remoto deste computador foi desconectado.', 'blocked'],
    ['3 contract_hidden', remote({ reason: 'contract_hidden' }), 'Acesso indisponível', 'O recurso não está publicado para este computador.', 'blocked'],
    ['4 restricted', snapshot({ dralvex: { state: { type: 'restricted' } } }), 'Acesso restrito', 'Consulte o diagnóstico para verificar o impedimento deste acesso.', 'blocked'],
    ['5 missing', local({ activation: 'installation_missing' }), 'Dralvex não encontrado', 'Reinstale o Dralvex neste computador para restabelecer o acesso.', 'warning'],
    ['5 not activated', local({ activation: 'not_activated' }), 'Dralvex não ativado', 'Ative o Dralvex neste computador para permitir o acesso remoto.', 'warning'],
    ['5 identity', local({ activation: 'identity_change_pending' }), 'Instalação divergente', 'Verifique o código desta instalação no cadastro do contrato.', 'blocked'],
    ['5 observed other contract', local({ observedContractId: 'ctr-7' }), 'Instalação divergente', 'Verifique o código desta instalação no cadastro do contrato.', 'blocked'],
    ['5 unreachable', local({ resourceHealth: 'unexpected_response' }), 'Dralvex local indisponível', 'Verifique se o Dralvex está em execução neste computador.', 'warning'],
    ['6 suspended', remote({ resourceStatus: 'removed' }), 'Acesso indisponível', 'O recurso não está publicado para este computador.', 'blocked'],
    ['7 upper-case host', remote({ address: { type: 'https', host: 'Ctr.example' } }), 'Endereço inválido', 'Revise o endereço configurado para o contrato na plataforma Tolvek.', 'blocked'],
    ['7 numeric host rewritten', remote({ address: { type: 'https', host: '0x7f.1' } }), 'Endereço inválido', 'Revise o endereço configurado para o contrato na plataforma Tolvek.', 'blocked'],
    ['7 tcp port 0', remote({ address: { type: 'tcp', host: 'h.example', port: 0 } }), 'Endereço inválido', 'Revise o endereço configurado para o contrato na plataforma Tolvek.', 'blocked'],
    ['8 stale', remote({ freshness: 'stale' }), 'Estado não confirmado', 'O endereço exibido é o último confirmado. Aguarde uma nova confirmação.', 'neutral'],
    ['8 reconnecting, no address', snapshot({ operational: { transport: { state: 'reconnecting' }, remote: { address: null } } }), 'Reconectando', 'Tentando restabelecer a comunicação com o servidor.', 'working'],
    ['8 before update_required', snapshot({ operational: { transport: { state: 'update_required' }, remote: { freshness: 'stale' } } }), 'Estado não confirmado', 'O endereço exibido é o último confirmado. Aguarde uma nova confirmação.', 'neutral'],
    ['9 update required', snapshot({ operational: { transport: { state: 'update_required' } } }), 'Atualização necessária', 'Atualize o aplicativo para restabelecer a conexão.', 'warning'],
    ['10 published', published, 'Publicado', '', 'good'],
    ['11 health unknown', local({ resourceHealth: 'unknown' }), 'Estado não confirmado', 'Aguardando uma observação atual da instalação e da conexão.', 'neutral'],
    ['11 no local', snapshot({ operational: { local: null } }), 'Estado não confirmado', 'Aguardando uma observação atual da instalação e da conexão.', 'neutral'],
    ['12 preparing', remote({ routeReady: false }), 'Preparando acesso remoto', 'A conexão foi autorizada. Estamos preparando o acesso remoto.', 'working'],
  ])('rule %s', (_name, s, status, explanation, tone) => {
    const a = accessStatus(s);
    expect([a.status, a.explanation, a.tone]).toEqual([status, explanation, tone]);
  });

  it('publishes with the address and opens unless a request is pending', () => {
    const a = accessStatus(published);
    expect(a).toMatchObject({ address: 'ctr-1042.dralvex.tolvek.app', copyText: 'https://ctr-1042.dralvex.tolvek.app/dralvex', canOpen: true, stale: false });
    expect(accessStatus(snapshot({ requestPending: true })).canOpen).toBe(false);
    expect(accessStatus(remote({ routeReady: false })).diagnostics).toBe(false);
  });
  it('keeps a stale address, not openable', () => {
    expect(accessStatus(remote({ freshness: 'stale' }))).toMatchObject({ address: 'ctr-1042.dralvex.tolvek.app', stale: true, canOpen: false });
  });
  it.each([
    [{ type: 'tcp', host: 'h.example', port: 80 }, { address: 'h.example:80', copyText: 'http://h.example/dralvex' }],
    [{ type: 'tcp', host: 'h.example', port: 5086 }, { address: 'h.example:5086', copyText: 'http://h.example:5086/dralvex' }],
    [{ type: 'https', host: 'h.example', port: 8443 }, { address: 'h.example', copyText: 'https://h.example/dralvex' }],
    [{ type: 'tcp', host: 'h.example', port: 65536 }, null],
    [{ type: 'tcp', host: 'h.example', port: 1.5 }, null],
    [{ type: 'https', host: 'h_x.example' }, null],
    [{ type: 'https', host: '' }, null],
    [null, null],
  ])('address form of %j', (address, form) => {
    expect(addressForm(address as never)).toEqual(form);
  });
});

describe('resource presentation', () => {
  it.each<[string, Record<string, unknown>, boolean, boolean, string]>([
    ['inactive wins over unsupported', { capable: false }, true, true, 'inactive'],
    ['unsupported', { capable: false }, true, false, 'unsupported'],
    ['offline with data, even with an error', { online: false, errorCode: 'x' }, true, false, 'offline'],
    ['offline when the link is down', {}, false, false, 'offline'],
    ['stale by error', { errorCode: 'resource_management_offline' }, true, false, 'stale'],
    ['stale by refresh', { needsRefresh: true }, true, false, 'stale'],
    ['ready', {}, true, false, 'ready'],
    ['ready with only a confirmation time', { items: [] }, true, false, 'ready'],
    ['loading', { items: [], confirmedAtUnixSeconds: null }, true, false, 'loading'],
    ['initial error offline', { items: [], confirmedAtUnixSeconds: null, online: false }, true, false, 'initialError'],
    ['initial error by code', { items: [], confirmedAtUnixSeconds: null, errorCode: 'x' }, true, false, 'initialError'],
  ])('management availability: %s', (_n, patch, connected, inactive, expected) => {
    expect(managementAvailability(resources(patch), connected, inactive)).toBe(expected);
  });

  const r = resources();
  it.each<[string, Record<string, unknown>, Record<string, unknown>, string, string, string]>([
    ['inactive', {}, {}, 'Suspenso', 'warning', 'Este computador não é mais a instalação ativa. A configuração exibida é a última conhecida.'],
    ['not ready', { needsRefresh: true }, {}, 'Sem confirmação', 'muted', 'Consulte novamente para confirmar a configuração e a publicação atuais.'],
    ['offline, whatever the item holds', { online: false }, { pending: true, intent: 'deleted' }, 'Sem confirmação', 'muted', 'Consulte novamente para confirmar a configuração e a publicação atuais.'],
    ['pending over deleted', {}, { pending: true, intent: 'deleted' }, 'Confirmando', 'working', 'Alteração pendente de confirmação. Verifique o resultado antes de repetir a operação.'],
    ['restriction over paused', {}, { restrictionPending: true, intent: 'paused' }, 'Aplicando', 'working', 'A alteração foi recebida. Aguardando confirmação da restrição de acesso.'],
    ['deleted', {}, { intent: 'deleted' }, 'Excluído', 'muted', 'Este recurso foi excluído e pode ser restaurado quando essa ação estiver disponível.'],
    ['paused', {}, { intent: 'paused' }, 'Pausado', 'muted', 'O acesso remoto está pausado.'],
    ['policy reassignment', {}, { policy: { status: 'suspended', reason: 'agent_reassignment_required' } }, 'Suspenso', 'warning', 'Este recurso precisa ser vinculado à instalação ativa antes de voltar a ser publicado.'],
    ['publication suspended', {}, { publication: { state: 'suspended' } }, 'Suspenso', 'warning', 'Uma restrição impede a publicação deste recurso. Consulte o diagnóstico.'],
    ['unavailable', {}, { publication: { state: 'unavailable' } }, 'Não publicado', 'danger', 'A publicação não foi confirmada. Consulte o diagnóstico antes de alterar a configuração.'],
    ['no current revision', {}, { currentRevisionNumber: null }, 'Aguardando', 'working', 'A configuração foi recebida. A publicação ainda não foi confirmada.'],
    ['probing', {}, { publication: { state: 'probing' } }, 'Aguardando', 'working', 'A configuração foi recebida. A publicação ainda não foi confirmada.'],
    ['published', {}, {}, 'Publicado', 'good', 'A publicação foi confirmada na última consulta.'],
    ['no policy', {}, { policy: null }, 'Sem confirmação', 'muted', 'Não há informação suficiente para confirmar a publicação.'],
  ])('state label: %s', (name, rpatch, ipatch, label, tone, reason) => {
    const s = resourceStateLabel(resources(rpatch), item(0, ipatch), true, name === 'inactive');
    expect([s.label, s.tone, s.reason]).toEqual([label, tone, reason]);
  });
  it('opens only a published item with a usable host', () => {
    expect(resourceStateLabel(r, item(0), true, false).canOpen).toBe(true);
    const upper = resourceStateLabel(r, item(0, { publicHost: 'Reservas.ctr-1042.tolvek.app' }), true, false);
    expect([upper.label, upper.canOpen]).toEqual(['Publicado', false]);
    expect(resourceStateLabel(r, item(0, { publication: { state: 'probing' } }), true, false).canOpen).toBe(false);
  });
  it.each([
    ['reservas.example.com', 'https://reservas.example.com/'],
    ['10.0.0.1', 'https://10.0.0.1/'],
    ['Reservas.example.com', null],
    ['h.example:8443', null],
    ['h.example/path', null],
    ['user@h.example', null],
    ['café.example', null],
    ['h.example?q', null],
    ['', null],
  ])('public url of %j', (host, url) => {
    expect(publicResourceUrl(host)).toBe(url);
  });
});

const valid: ResourceForm = {
  displayName: 'Painel',
  description: '',
  label: 'reservas',
  originScheme: 'http',
  originHost: '127.0.0.1',
  originPort: '80',
};
describe('validateResourceForm', () => {
  it.each<[string, Partial<ResourceForm>, string[]]>([
    ['valid', {}, []],
    ['blank name', { displayName: '   ' }, ['displayName']],
    ['120 units', { displayName: 'a'.repeat(120) }, []],
    ['121 units untrimmed', { displayName: ` ${'a'.repeat(120)}` }, ['displayName']],
    ['astral name counts units', { displayName: '😀'.repeat(61) }, ['displayName']],
    ['500 astral code points', { description: '😀'.repeat(500) }, []],
    ['501 code points', { description: 'a'.repeat(501) }, ['description']],
    ['tabs and line breaks', { description: 'a\tb\r\nc' }, []],
    ['U+0085', { description: 'a\u0085b' }, ['description']],
    ['U+007F', { description: 'a\u007fb' }, ['description']],
    ['U+000B', { description: '\u000b' }, ['description']],
    ['one letter label', { label: 'a' }, []],
    ['double hyphen', { label: 'a--b' }, []],
    ['leading hyphen', { label: '-a' }, ['label']],
    ['trailing hyphen', { label: 'a-' }, ['label']],
    ['upper case', { label: 'Ab' }, ['label']],
    ['underscore', { label: 'a_b' }, ['label']],
    ['64 chars', { label: 'a'.repeat(64) }, ['label']],
    ['63 chars', { label: 'a'.repeat(63) }, []],
    ['10.255.255.255', { originHost: '10.255.255.255' }, []],
    ['172.16.0.1', { originHost: '172.16.0.1' }, []],
    ['172.31.255.254', { originHost: '172.31.255.254' }, []],
    ['192.168.1.10', { originHost: '192.168.1.10' }, []],
    ['172.32.0.1', { originHost: '172.32.0.1' }, ['originHost']],
    ['192.169.0.1', { originHost: '192.169.0.1' }, ['originHost']],
    ['8.8.8.8', { originHost: '8.8.8.8' }, ['originHost']],
    ['leading zero', { originHost: '010.0.0.1' }, ['originHost']],
    ['three parts', { originHost: '10.0.0' }, ['originHost']],
    ['trailing dot', { originHost: '10.0.0.1.' }, ['originHost']],
    ['256', { originHost: '10.0.0.256' }, ['originHost']],
    ['host name', { originHost: 'localhost' }, ['originHost']],
    ['port 1', { originPort: '1' }, []],
    ['port 00080', { originPort: '00080' }, []],
    ['port 65535', { originPort: '65535' }, []],
    ['port 0', { originPort: '0' }, ['originPort']],
    ['port 65536', { originPort: '65536' }, ['originPort']],
    ['empty port', { originPort: '' }, ['originPort']],
    ['80a', { originPort: '80a' }, ['originPort']],
    ['all at once', { displayName: '', label: '', originHost: '', originPort: '' }, ['displayName', 'label', 'originHost', 'originPort']],
  ])('%s', (_n, patch, failing) => {
    const errors = validateResourceForm({ ...valid, ...patch });
    expect(Object.keys(errors).sort()).toEqual([...failing].sort());
  });
  it('gives each field its message', () => {
    expect(validateResourceForm({ ...valid, displayName: '', description: '\u0000', label: '-', originHost: 'x', originPort: 'x' })).toEqual({
      displayName: 'Informe um nome de até 120 caracteres.',
      description: 'Use até 500 caracteres, sem caracteres de controle.',
      label: 'Use até 63 letras minúsculas, números ou hífens, sem hífen nas extremidades.',
      originHost: 'Informe um IPv4 privado da sua rede ou de loopback, como 127.0.0.1.',
      originPort: 'Informe uma porta de 1 a 65535.',
    });
  });
});

describe('diagnostics report', () => {
  it('not connected, no contract, no machine name: exactly these lines', () => {
    const s = snapshot({ availability: 'serviceUnavailable', dralvex: null, operational: { machineName: null } });
    expect(diagnosticsModel(s, '0.1.101').report).toBe(
      ['VPN Tolvek — diagnóstico', 'Este computador', 'Versão: 0.1.101',
        'Não foi possível confirmar os estados atuais com o serviço local.', '', 'Neste computador',
        'Serviço VPN Tolvek: Sem comunicação'].join('\n'),
    );
  });
  it('restricted with a remote of the same contract ends with the restriction text', () => {
    const s = snapshot({ dralvex: { state: { type: 'restricted' } } });
    const m = diagnosticsModel(s, '1.0');
    expect(m.sections[1]).toEqual({ title: 'Acesso remoto', rows: [
      { label: 'Conexão do túnel', value: 'Conectado' },
      { label: 'Publicação', value: 'Acesso restrito' },
    ] });
    expect(m.report.endsWith('\nConsulte o diagnóstico para verificar o impedimento deste acesso.')).toBe(true);
  });
  it('lists the published address, and an observed contract only when it differs', () => {
    const m = diagnosticsModel(published, '1.0');
    expect(m.subject).toBe('Contrato ctr-1042 · RECEPCAO-01');
    expect(m.report).toBe(
      ['VPN Tolvek — diagnóstico', 'Contrato ctr-1042 · RECEPCAO-01', 'Versão: 1.0', '', 'Neste computador',
        'Serviço VPN Tolvek: Comunicação estabelecida', 'Ativação Dralvex: Ativado', 'Resposta local: Respondendo', '',
        'Acesso remoto', 'Conexão do túnel: Conectado', 'Publicação: Publicado',
        'Endereço de acesso: https://ctr-1042.dralvex.tolvek.app/dralvex', 'Tipo de acesso: HTTPS'].join('\n'),
    );
    const other = diagnosticsModel(snapshot({ operational: { local: { observedContractId: 'ctr-7' } } }), '1.0');
    expect(other.sections[0]!.rows.at(-1)).toEqual({ label: 'Contrato local', value: 'ctr-7' });
  });
});

describe('flyout height', () => {
  it.each([
    [150, 232],
    [232, 232],
    [400.2, 401],
    [700, 700],
    [912, 700],
  ])('%d px asks for %d', async (content, sent) => {
    const { flyoutHeight } = await import('../src/views/Flyout');
    expect(flyoutHeight(content)).toBe(sent);
  });
});
