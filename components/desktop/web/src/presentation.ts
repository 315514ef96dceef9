import { TEXTS as X } from './texts';
import type { DesktopResourceItem, DesktopResources } from './types';

export type ManagementAvailability =
  | 'inactive'
  | 'unsupported'
  | 'offline'
  | 'stale'
  | 'ready'
  | 'initialError'
  | 'loading';

export function managementAvailability(
  resources: DesktopResources,
  connected: boolean,
  inactive: boolean,
): ManagementAvailability {
  if (inactive) return 'inactive';
  if (!resources.capable) return 'unsupported';
  const hasData = resources.confirmedAtUnixSeconds != null || (resources.items?.length ?? 0) > 0;
  if (hasData) {
    if (!connected || !resources.online) return 'offline';
    if (resources.errorCode != null || resources.needsRefresh) return 'stale';
    return 'ready';
  }
  if (resources.errorCode != null || !connected || !resources.online) return 'initialError';
  return 'loading';
}

export type StateTone = 'good' | 'working' | 'muted' | 'warning' | 'danger';

export interface StateLabel {
  label: string;
  tone: StateTone;
  reason: string;
  canOpen: boolean;
}

function row(label: string, tone: StateTone, reason: string): StateLabel {
  return { label, tone, reason, canOpen: false };
}

export function resourceStateLabel(
  resources: DesktopResources,
  item: DesktopResourceItem,
  connected: boolean,
  inactive: boolean,
): StateLabel {
  if (inactive) return row(X.chipSuspended, 'warning', X.chipSuspendedInactive);
  if (managementAvailability(resources, connected, false) !== 'ready')
    return row(X.chipUnconfirmed, 'muted', X.chipConsultAgain);
  if (item.pending) return row(X.chipConfirming, 'working', X.chipConfirmingText);
  if (item.restrictionPending) return row(X.chipApplying, 'working', X.chipApplyingText);
  if (item.intent === 'deleted') return row(X.chipDeleted, 'muted', X.chipDeletedText);
  if (item.intent === 'paused') return row(X.chipPaused, 'muted', X.chipPausedText);
  const policy = item.policy ?? null;
  const publication = item.publication ?? null;
  if (policy?.status === 'suspended' || publication?.state === 'suspended') {
    return row(
      X.chipSuspended,
      'warning',
      policy?.reason === 'agent_reassignment_required' ? X.chipReassignmentText : X.chipRestrictionText,
    );
  }
  if (publication?.state === 'unavailable') return row(X.chipNotPublished, 'danger', X.chipNotPublishedText);
  const probing = ['not_probed', 'probing', 'proven'];
  if (
    item.currentRevisionNumber == null ||
    item.currentRevisionNumber !== item.desiredRevisionNumber ||
    probing.includes(publication?.state ?? '')
  ) {
    return row(X.chipWaiting, 'working', X.chipWaitingText);
  }
  if (
    item.intent === 'active' &&
    policy?.status === 'allowed' &&
    publication?.state === 'active' &&
    item.deploymentStatus === 'active'
  ) {
    return { ...row(X.published, 'good', X.chipPublishedText), canOpen: publicResourceUrl(item.publicHost) !== null };
  }
  return row(X.chipUnconfirmed, 'muted', X.chipNoInfoText);
}

/** "https://{host}/" when the host survives URL parsing unchanged, else null. */
export function publicResourceUrl(host: string): string | null {
  if (typeof host !== 'string' || host === '') return null;
  let url: URL;
  try {
    url = new URL(`https://${host}/`);
  } catch {
    return null;
  }
  if (url.hostname !== host || url.username || url.password || url.port) return null;
  if (url.pathname !== '/' || url.search || url.hash) return null;
  return `https://${host}/`;
}

export type IconName =
  | 'copy'
  | 'open'
  | 'chevron'
  | 'refresh'
  | 'plus'
  | 'more'
  | 'close'
  | 'pause'
  | 'suspended'
  | 'clock'
  | 'working'
  | 'settings'
  | 'info'
  | 'diagnostics'
  | 'check'
  | 'warning'
  | 'unknown';

export function chipIcon(state: StateLabel): IconName {
  if (state.label === X.chipPaused) return 'pause';
  if (state.label === X.chipSuspended) return 'suspended';
  if (state.label === X.chipConfirming || state.label === X.chipWaiting) return 'clock';
  if (state.tone === 'good') return 'check';
  if (state.tone === 'working') return 'working';
  if (state.tone === 'danger' || state.tone === 'warning') return 'warning';
  return 'unknown';
}
