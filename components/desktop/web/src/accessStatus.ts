import { TEXTS as X } from './texts';
import type { DesktopSnapshot, RemoteAddress } from './types';

export type AccessTone = 'neutral' | 'working' | 'good' | 'warning' | 'blocked';

export interface AccessStatus {
  status: string;
  explanation: string;
  tone: AccessTone;
  address: string | null;
  copyText: string | null;
  canOpen: boolean;
  stale: boolean;
  diagnostics: boolean;
}

export interface AddressForm {
  address: string;
  copyText: string;
}

const HOST = /^[A-Za-z0-9.-]+$/;

export function addressForm(address: RemoteAddress | null | undefined): AddressForm | null {
  if (!address || typeof address.host !== 'string' || !HOST.test(address.host)) return null;
  const { host } = address;
  let text: string;
  let shown: string;
  if (address.type === 'https') {
    text = `https://${host}/dralvex`;
    shown = host;
  } else if (address.type === 'tcp') {
    const port = address.port;
    if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
    text = `http://${host}:${port}/dralvex`;
    shown = `${host}:${port}`;
  } else {
    return null;
  }
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.hostname !== host || url.username || url.password) return null;
  if (url.pathname !== '/dralvex' || url.search || url.hash) return null;
  return { address: shown, copyText: url.href };
}

const REASONS: Record<string, [string, string]> = {
  installation_code_mismatch: [X.reasonInstallationMismatch, X.reasonInstallationMismatchText],
  local_unavailable: [X.reasonLocalUnavailable, X.reasonLocalUnavailableText],
  not_activated: [X.reasonNotActivated, X.reasonNotActivatedText],
  tolvek_unavailable: [X.reasonTolvekUnavailable, X.reasonTolvekUnavailableText],
  superseded: [X.reasonSuperseded, X.reasonSupersededText],
  quarantined: [X.reasonQuarantined, X.reasonQuarantinedText],
  invalid_public_host: [X.reasonInvalidHost, X.reasonInvalidHostText],
  user_disconnected: [X.reasonUserDisconnected, X.reasonUserDisconnectedText],
  contract_not_configured: [X.reasonNotConfigured, X.reasonNotConfiguredText],
  contract_installation_code_invalid: [X.reasonInstallationMismatch, X.reasonInstallationCodeInvalidText],
};

function status(s: string, explanation: string, tone: AccessTone = 'neutral'): AccessStatus {
  return { status: s, explanation, tone, address: null, copyText: null, canOpen: false, stale: false, diagnostics: true };
}

export function contractOf(snapshot: DesktopSnapshot): string | null {
  const c = snapshot.dralvex?.state?.contractId;
  return typeof c === 'string' ? c : null;
}

export function accessStatus(snapshot: DesktopSnapshot): AccessStatus {
  const contract = contractOf(snapshot);
  const op = snapshot.operational ?? null;
  if (!contract || !op || snapshot.availability !== 'connected') return status(X.unconfirmed, X.noCurrentConfirmation);
  const remote = op.remote ?? null;
  const local = op.local ?? null;
  const transport = op.transport?.state ?? null;
  if (remote && remote.contractId !== contract) return status(X.unconfirmed, X.waitingContractData);
  if (remote?.reason != null) {
    // The agent's own "contract_hidden" is the unpublished row; an unknown reason is blocked too.
    if (remote.reason === 'contract_hidden') return status(X.accessUnavailable, X.accessUnavailableText, 'blocked');
    const r = REASONS[remote.reason];
    if (r) return status(r[0], r[1], 'blocked');
    return status(X.accessUnavailable, X.accessUnavailableText, 'blocked');
  }
  if (snapshot.dralvex?.state?.type === 'restricted') return status(X.accessRestricted, X.accessRestrictedText, 'blocked');
  if (local) {
    if (local.activation === 'installation_missing') return status(X.dralvexMissing, X.dralvexMissingText, 'warning');
    if (local.activation === 'not_activated') return status(X.reasonNotActivated, X.reasonNotActivatedText, 'warning');
    if (
      local.activation === 'identity_changed' ||
      local.activation === 'identity_change_pending' ||
      (local.observedContractId != null && local.observedContractId !== contract)
    ) {
      return status(X.reasonInstallationMismatch, X.reasonInstallationMismatchText, 'blocked');
    }
    if (
      local.activation !== 'activated' ||
      local.resourceHealth === 'unreachable' ||
      local.resourceHealth === 'unexpected_response'
    ) {
      return status(X.reasonLocalUnavailable, X.reasonLocalUnavailableText, 'warning');
    }
  }
  if (remote?.resourceStatus === 'suspended' || remote?.resourceStatus === 'removed')
    return status(X.accessUnavailable, X.accessUnavailableText, 'blocked');
  const form = addressForm(remote?.address);
  if (remote?.address && !form) return status(X.reasonInvalidHost, X.reasonInvalidHostText, 'blocked');
  const moving = transport === 'connecting' || transport === 'reconnecting';
  if (remote?.freshness === 'stale' || moving) {
    const s = status(
      moving ? X.reconnecting : X.unconfirmed,
      form ? X.staleAddressText : X.reestablishingText,
      moving ? 'working' : 'neutral',
    );
    if (form) return { ...s, address: form.address, copyText: form.copyText, stale: true };
    return s;
  }
  if (transport === 'update_required') return status(X.updateRequired, X.updateRequiredText, 'warning');
  if (
    remote?.resourceStatus === 'available' &&
    remote.routeReady === true &&
    remote.freshness === 'current' &&
    transport === 'connected' &&
    local?.activation === 'activated' &&
    local.resourceHealth === 'reachable' &&
    form
  ) {
    return {
      ...status(X.published, '', 'good'),
      address: form.address,
      copyText: form.copyText,
      canOpen: !snapshot.requestPending,
    };
  }
  if (!local || local.resourceHealth === 'unknown' || transport === 'idle')
    return status(X.unconfirmed, X.waitingObservationText);
  return { ...status(X.preparingAccess, X.preparingAccessText, 'working'), diagnostics: false };
}
