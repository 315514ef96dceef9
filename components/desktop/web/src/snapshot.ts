import type { Shell, Unlisten } from './shell';
import type { DesktopSnapshot } from './types';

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
