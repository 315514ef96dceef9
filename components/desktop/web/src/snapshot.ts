import type { Shell, Unlisten } from './shell';
import type { DesktopResources, DesktopSnapshot } from './types';

function sequenceOf(s: DesktopSnapshot): bigint | null {
  if (typeof s.sequence !== 'string' || !/^[0-9]+$/.test(s.sequence)) return null;
  return BigInt(s.sequence);
}

/** Keeps the incoming snapshot only when its sequence is greater (arbitrary precision). */
export function newerSnapshot(current: DesktopSnapshot | null, incoming: DesktopSnapshot): DesktopSnapshot {
  if (!current) return incoming;
  const a = sequenceOf(current);
  const b = sequenceOf(incoming);
  if (b === null) return current;
  if (a === null) return incoming;
  return b > a ? incoming : current;
}

export interface SnapshotSubscription {
  stop(): void;
}

/**
 * Listens for pushed snapshots first, then fetches one: a change published
 * between the two is never lost, and the sequence rule makes arrival order moot.
 */
export function subscribeSnapshots(
  shell: Shell,
  intake: (s: DesktopSnapshot) => void,
  failure: (e: unknown) => void,
): SnapshotSubscription {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  const deliver = (payload: unknown) => {
    if (!stopped && typeof payload === 'object' && payload !== null) intake(payload as DesktopSnapshot);
  };
  shell
    .listen('desktop_snapshot', deliver, { ownWindow: true })
    .then((remove) => {
      if (stopped) {
        remove();
        return;
      }
      unlisten = remove;
      return shell.invoke('get_snapshot').then(deliver, (e) => {
        if (!stopped) failure(e);
      });
    }, (e) => {
      if (!stopped) failure(e);
    });
  return {
    stop() {
      stopped = true;
      unlisten?.();
      unlisten = null;
    },
  };
}

const NO_ACTION = { allowed: false, reason: null };
const ACTION_KEYS = ['editMetadata', 'editRoute', 'pause', 'resume', 'delete', 'restore'] as const;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);

/**
 * Fills the parts of resource items the views rely on, so that a snapshot with
 * missing or mistyped parts shows as "not allowed" / "not confirmed" rather
 * than breaking a view.
 */
export function normalizeSnapshot(s: DesktopSnapshot): DesktopSnapshot {
  const r = s.resources as unknown;
  if (r === undefined || r === null) return s.resources === null ? s : { ...s, resources: null };
  if (!isObject(r)) return { ...s, resources: null };
  const items = (Array.isArray(r.items) ? r.items : []).filter(isObject).map((raw) => {
    const actions = isObject(raw.actions) ? raw.actions : {};
    const configuration = isObject(raw.configuration) ? raw.configuration : {};
    const scheme = configuration.originScheme;
    return {
      ...raw,
      resourceId: text(raw.resourceId),
      displayName: text(raw.displayName),
      description: typeof raw.description === 'string' ? raw.description : null,
      intent: text(raw.intent),
      generation: text(raw.generation, '0'),
      desiredRevisionNumber: text(raw.desiredRevisionNumber, '0'),
      currentRevisionNumber: typeof raw.currentRevisionNumber === 'string' ? raw.currentRevisionNumber : null,
      publicHost: text(raw.publicHost),
      pending: raw.pending === true,
      restrictionPending: raw.restrictionPending === true,
      publication: isObject(raw.publication) ? raw.publication : null,
      policy: isObject(raw.policy) ? raw.policy : null,
      deploymentStatus: typeof raw.deploymentStatus === 'string' ? raw.deploymentStatus : null,
      configuration: {
        revisionNumber: text(configuration.revisionNumber, '0'),
        label: text(configuration.label),
        originScheme: scheme === 'https' || scheme === 'tcp' ? scheme : 'http',
        originHost: text(configuration.originHost),
        originPort: typeof configuration.originPort === 'number' ? configuration.originPort : 0,
      },
      actions: Object.fromEntries(
        ACTION_KEYS.map((k) => {
          const a = actions[k];
          return [k, isObject(a) ? { allowed: a.allowed === true, reason: text(a.reason, '') || null } : NO_ACTION];
        }),
      ),
    };
  });
  return {
    ...s,
    resources: {
      ...(r as unknown as DesktopResources),
      items: items as unknown as DesktopResources['items'],
      pendingOperations: (Array.isArray(r.pendingOperations)
        ? r.pendingOperations.filter(isObject)
        : []) as unknown as DesktopResources['pendingOperations'],
    } as DesktopResources,
  };
}
