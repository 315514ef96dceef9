import { T } from './texts';

/** The text a failed command shows: the app's coded error, or the generic one. */
export function commandFailureText(failure: unknown): string {
  if (typeof failure === 'object' && failure !== null) {
    const f = failure as { code?: unknown; correlationId?: unknown };
    if (typeof f.code === 'string') {
      const id = typeof f.correlationId === 'string' ? ` (${f.correlationId})` : '';
      return T.commandFailure(f.code + id);
    }
  }
  return T.communicationFailure;
}

/** A failed window request rejects with a plain code text. */
export function shellFailureText(failure: unknown): string {
  if (failure === 'desktop_editor_open') return T.shellEditorOpen;
  if (failure === 'desktop_window_opening') return T.shellWindowOpening;
  return commandFailureText(failure);
}
