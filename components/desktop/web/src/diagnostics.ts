import { accessStatus, contractOf } from './accessStatus';
import { SUBJECT_SEPARATOR, TEXTS as X, fill } from './texts';
import type { DesktopSnapshot } from './types';

export interface DiagnosticsRow {
  label: string;
  value: string;
}

export interface DiagnosticsSection {
  title: string;
  rows: DiagnosticsRow[];
}

export interface DiagnosticsModel {
  subject: string;
  notice: string | null;
  explanation: string | null;
  sections: DiagnosticsSection[];
  report: string;
}

const AVAILABILITY: Record<string, string> = {
  connected: X.availConnected,
  connecting: X.availConnecting,
  serviceUnavailable: X.availServiceUnavailable,
  untrustedServer: X.availUntrusted,
  incompatibleProtocol: X.availIncompatible,
};
const ACTIVATION: Record<string, string> = {
  installation_missing: X.actInstallationMissing,
  unreachable: X.actUnreachable,
  activation_endpoint_missing: X.actEndpointMissing,
  invalid_response: X.actInvalidResponse,
  not_activated: X.actNotActivated,
  activated: X.actActivated,
  identity_change_pending: X.actIdentityChangePending,
  identity_changed: X.actIdentityChanged,
};
const HEALTH: Record<string, string> = {
  unknown: X.healthUnknown,
  reachable: X.healthReachable,
  unreachable: X.healthUnreachable,
  unexpected_response: X.healthUnexpected,
};
const TUNNEL: Record<string, string> = {
  idle: X.tunnelIdle,
  connecting: X.availConnecting,
  connected: X.tunnelConnected,
  reconnecting: X.reconnecting,
  update_required: X.updateRequired,
};

// A value outside the known sets is shown as the agent wrote it rather than dropped.
const label = (table: Record<string, string>, value: unknown) =>
  typeof value === 'string' ? (table[value] ?? value) : '';

export function diagnosticsModel(snapshot: DesktopSnapshot, version: string): DiagnosticsModel {
  const contract = contractOf(snapshot);
  const connected = snapshot.availability === 'connected';
  const op = snapshot.operational ?? null;
  const local = connected ? (op?.local ?? null) : null;
  const access = accessStatus(snapshot);

  const here: DiagnosticsRow[] = [{ label: X.rowService, value: label(AVAILABILITY, snapshot.availability) }];
  if (local) {
    here.push({ label: X.rowActivation, value: label(ACTIVATION, local.activation) });
    here.push({ label: X.rowLocalResponse, value: label(HEALTH, local.resourceHealth) });
    if (local.observedContractId != null && local.observedContractId !== contract)
      here.push({ label: X.rowLocalContract, value: local.observedContractId });
  }
  const sections: DiagnosticsSection[] = [{ title: X.sectionLocal, rows: here }];
  const stateType = snapshot.dralvex?.state?.type;
  const remoteSection = stateType === 'connected' || stateType === 'restricted';
  if (remoteSection) {
    const rows: DiagnosticsRow[] = [
      {
        label: X.rowTunnel,
        value: connected && op ? label(TUNNEL, op.transport?.state) : X.noCurrentConfirmationShort,
      },
      { label: X.rowPublication, value: access.status },
    ];
    if (access.copyText) {
      rows.push({ label: access.stale ? X.lastConfirmedAddress : X.rowAccessAddress, value: access.copyText });
      rows.push({ label: X.rowAccessType, value: op?.remote?.address?.type === 'tcp' ? X.typeTcp : X.typeHttps });
    }
    sections.push({ title: X.sectionRemote, rows });
  }
  const notice = connected ? null : X.notConfirmedNotice;
  const explanation = connected && remoteSection && access.explanation !== '' ? access.explanation : null;
  const subjectParts = [contract ? fill(X.contract, { contract }) : null, op?.machineName || null].filter(
    (p): p is string => p !== null,
  );
  const subject = subjectParts.length ? subjectParts.join(SUBJECT_SEPARATOR) : X.thisComputer;

  const lines = [X.reportTitle, subject, fill(X.reportVersion, { version })];
  if (notice) lines.push(notice);
  for (const s of sections) {
    lines.push('', s.title);
    for (const r of s.rows) lines.push(`${r.label}: ${r.value}`);
  }
  if (explanation) lines.push(explanation);
  return { subject, notice, explanation, sections, report: lines.join('\n') };
}
