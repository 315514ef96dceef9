// A stand-in for the native shell's side of the page channel. It is one
// self-contained function so that Playwright can inject it (addInitScript)
// and Vitest can call it: the real shell.ts runs on top of it in both.

export interface FakeShellConfig {
  label: string;
  /** null rejects get_shell_context with contextError. */
  context: object | null;
  contextError?: unknown;
  /** null rejects get_snapshot with snapshotError. */
  snapshot: object | null;
  snapshotError?: unknown;
  /** execute_action: per action type, a rejection value. */
  actionErrors?: Record<string, unknown>;
  /** shell_action: per action type, a rejection value. */
  shellErrors?: Record<string, unknown>;
  /** Action types (execute_action), shell types ("shell:<type>") or "clipboard" (writes) whose answers wait for settle(). */
  hold?: string[];
  clipboardFails?: boolean;
  /** A snapshot pushed to the page right after it starts listening, before get_snapshot answers. */
  pushBeforeFetch?: object | null;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeShellHandle {
  calls: FakeCall[];
  clipboard: string[];
  held: { command: string; args: Record<string, unknown>; id: number }[];
  config: FakeShellConfig;
  emit(event: string, payload: unknown, target?: string | null): void;
  settle(index: number, ok: boolean, value: unknown): void;
  actions(): Record<string, unknown>[];
  shellActions(): Record<string, unknown>[];
}

export function installFakeShell(config: FakeShellConfig): FakeShellHandle {
  const w = window as unknown as Record<string, unknown>;
  let requestCounter = 0;
  const transport: { label: string; post(text: string): void; receive?: (text: string) => void } = {
    label: config.label,
    post(text: string) {
      const m = JSON.parse(text) as { id: number; command: string; args: Record<string, unknown> };
      handle.calls.push({ command: m.command, args: m.args });
      const reply = (ok: boolean, value: unknown) => {
        const message = ok ? { kind: 'resolve', id: m.id, value } : { kind: 'reject', id: m.id, error: value };
        const text = JSON.stringify(message);
        Promise.resolve().then(() => transport.receive?.(text));
      };
      const action = (m.args?.action ?? {}) as { type?: string };
      const holdKey =
        m.command === 'execute_action' ? action.type : m.command === 'shell_action' ? `shell:${action.type}` : m.command;
      if (holdKey && config.hold?.includes(holdKey)) {
        handle.held.push({ command: m.command, args: m.args, id: m.id });
        heldReplies.set(m.id, reply);
        return;
      }
      switch (m.command) {
        case 'get_shell_context':
          return config.context ? reply(true, config.context) : reply(false, config.contextError ?? 'desktop_context_failed');
        case 'get_snapshot':
          if (config.pushBeforeFetch) handle.emit('desktop_snapshot', config.pushBeforeFetch, config.label);
          return config.snapshot ? reply(true, config.snapshot) : reply(false, config.snapshotError ?? 'desktop_snapshot_failed');
        case 'execute_action': {
          const err = action.type ? config.actionErrors?.[action.type] : undefined;
          if (err !== undefined) return reply(false, err);
          requestCounter += 1;
          const n = String(requestCounter).padStart(12, '0');
          return reply(true, { requestId: `00000000-0000-4000-8000-${n}` });
        }
        case 'shell_action': {
          const err = action.type ? config.shellErrors?.[action.type] : undefined;
          return err !== undefined ? reply(false, err) : reply(true, null);
        }
        default:
          return reply(false, `unknown command ${m.command}`);
      }
    },
  };
  const heldReplies = new Map<number, (ok: boolean, value: unknown) => void>();
  const handle: FakeShellHandle = {
    calls: [],
    clipboard: [],
    held: [],
    config,
    emit(event, payload, target = config.label) {
      const text = JSON.stringify({ kind: 'event', event, target, payload });
      transport.receive?.(text);
    },
    settle(index, ok, value) {
      const h = handle.held[index];
      if (!h) throw new Error(`no held call ${index}`);
      heldReplies.get(h.id)?.(ok, value);
      heldReplies.delete(h.id);
    },
    actions() {
      return handle.calls.filter((c) => c.command === 'execute_action').map((c) => c.args.action as Record<string, unknown>);
    },
    shellActions() {
      return handle.calls.filter((c) => c.command === 'shell_action').map((c) => c.args.action as Record<string, unknown>);
    },
  };
  w.__VPNTOLVEK_IPC__ = transport;
  w.__fake = handle;
  let clipboardWrites = 0;
  const clipboard = {
    writeText(text: string) {
      if (config.hold?.includes('clipboard')) {
        // Written only when the test settles it, as a slow clipboard would.
        clipboardWrites += 1;
        const id = -clipboardWrites;
        return new Promise<void>((resolve, reject) => {
          handle.held.push({ command: 'clipboard', args: { text }, id });
          heldReplies.set(id, (ok, value) => {
            if (!ok) return reject(value);
            handle.clipboard.push(text);
            resolve();
          });
        });
      }
      if (config.clipboardFails) return Promise.reject(new Error('denied'));
      handle.clipboard.push(text);
      return Promise.resolve();
    },
  };
  Object.defineProperty(navigator, 'clipboard', { value: clipboard, configurable: true });
  return handle;
}
