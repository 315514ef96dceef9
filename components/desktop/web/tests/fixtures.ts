import connecting from './fixtures/snapshots/connecting.json' with { type: 'json' };
import published from './fixtures/snapshots/published.json' with { type: 'json' };
import serviceUnavailable from './fixtures/snapshots/service-unavailable.json' with { type: 'json' };
import blocked from './fixtures/snapshots/blocked-superseded.json' with { type: 'json' };
import type { DesktopResourceItem, DesktopResources, DesktopSnapshot } from '../src/types';

export const fixtures = {
  connecting: connecting as DesktopSnapshot,
  published: published as unknown as DesktopSnapshot,
  serviceUnavailable: serviceUnavailable as DesktopSnapshot,
  blocked: blocked as unknown as DesktopSnapshot,
};

export type DeepPartial<T> = { [K in keyof T]?: T[K] extends object | null ? DeepPartial<T[K]> | null : T[K] };

function isPlain(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A copy of `base` with `patch` merged in; null or an array replaces. */
export function merge<T>(base: T, patch: unknown): T {
  if (!isPlain(patch) || !isPlain(base)) return structuredClone(patch === undefined ? base : (patch as T));
  const out: Record<string, unknown> = structuredClone(base as Record<string, unknown>);
  for (const [k, v] of Object.entries(patch)) out[k] = k in out ? merge(out[k], v) : structuredClone(v);
  return out as T;
}

export function snapshot(patch: DeepPartial<DesktopSnapshot> | Record<string, unknown> = {}): DesktopSnapshot {
  return merge(fixtures.published, patch);
}

export function resources(patch: Record<string, unknown> = {}): DesktopResources {
  return merge(fixtures.published.resources!, patch);
}

export function item(index: number, patch: Record<string, unknown> = {}): DesktopResourceItem {
  return merge(fixtures.published.resources!.items[index]!, patch);
}
