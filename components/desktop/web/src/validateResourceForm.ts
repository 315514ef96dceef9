import { TEXTS as X } from './texts';
import type { OriginScheme } from './types';

export interface ResourceForm {
  displayName: string;
  description: string;
  label: string;
  originScheme: OriginScheme;
  originHost: string;
  originPort: string;
}

export type FormField = 'displayName' | 'description' | 'label' | 'originHost' | 'originPort';
export type FieldErrors = Partial<Record<FormField, string>>;

/** Form order: the first invalid field of this list takes the focus. */
export const FIELD_ORDER: readonly FormField[] = ['displayName', 'description', 'label', 'originHost', 'originPort'];

// Tab, line feed and carriage return stay allowed.
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/;
const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const OCTET = /^(?:0|[1-9][0-9]{0,2})$/;

function privateIpv4(host: string): boolean {
  const parts = host.split('.');
  if (parts.length !== 4 || !parts.every((p) => OCTET.test(p))) return false;
  const n = parts.map(Number);
  if (n.some((v) => v > 255)) return false;
  const [a, b] = n as [number, number, number, number];
  return a === 127 || a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

export function validateResourceForm(form: ResourceForm): FieldErrors {
  const errors: FieldErrors = {};
  const name = form.displayName ?? '';
  if (name.trim() === '' || name.length > 120) errors.displayName = X.errName;
  const description = form.description ?? '';
  if ([...description].length > 500 || CONTROL.test(description)) errors.description = X.errDescription;
  if (!LABEL.test(form.label ?? '')) errors.label = X.errLabel;
  if (!privateIpv4(form.originHost ?? '')) errors.originHost = X.errHost;
  const port = form.originPort ?? '';
  if (!/^[0-9]+$/.test(port) || Number(port) < 1 || Number(port) > 65535) errors.originPort = X.errPort;
  return errors;
}
