// The page side of the native shell's channel. The shell injects, before the
// page runs, `window.__VPNTOLVEK_IPC__` = { label, post(text) }; the page sets
// its `receive(text)`. Every message is one JSON text:
//   page → shell  {"kind":"invoke","id":1,"command":"get_snapshot","args":{}}
//   shell → page  {"kind":"resolve","id":1,"value":…}
//                 {"kind":"reject","id":1,"error":…}
//                 {"kind":"event","event":"desktop_snapshot","target":"main","payload":…}
// An event's `target` is the window label it is addressed to, or null when it
// goes to every window.

export type Command = 'get_shell_context' | 'get_snapshot' | 'execute_action' | 'shell_action';

export interface IpcTransport {
  label: string;
  post(message: string): void;
  receive?: (message: string) => void;
}

declare global {
  interface Window {
    __VPNTOLVEK_IPC__?: IpcTransport;
  }
}

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface ListenOptions {
  /** Only events addressed to this page's own window. */
  ownWindow: boolean;
}

export interface Shell {
  readonly label: string;
  invoke(command: Command, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler, options: ListenOptions): Promise<Unlisten>;
}

export class ShellUnavailable extends Error {
  constructor() {
    super('desktop shell channel unavailable');
  }
}

interface Listener {
  event: string;
  handler: EventHandler;
  ownWindow: boolean;
}

export function connectShell(transport: IpcTransport | undefined = window.__VPNTOLVEK_IPC__): Shell {
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const listeners = new Set<Listener>();
  let nextId = 1;
  const label = transport?.label ?? '';

  if (transport) {
    transport.receive = (text: string) => {
      let message: unknown;
      try {
        message = JSON.parse(text);
      } catch {
        return;
      }
      if (typeof message !== 'object' || message === null) return;
      const m = message as Record<string, unknown>;
      if ((m.kind === 'resolve' || m.kind === 'reject') && typeof m.id === 'number') {
        const call = pending.get(m.id);
        if (!call) return;
        pending.delete(m.id);
        if (m.kind === 'resolve') call.resolve(m.value ?? null);
        else call.reject(m.error ?? null);
      } else if (m.kind === 'event' && typeof m.event === 'string') {
        const target = typeof m.target === 'string' ? m.target : null;
        for (const l of [...listeners]) {
          if (l.event !== m.event) continue;
          if (l.ownWindow && target !== label) continue;
          try {
            l.handler(m.payload ?? null);
          } catch {
            // One failing handler must not keep the event from the others.
          }
        }
      }
    };
  }

  return {
    label,
    invoke(command, args = {}) {
      if (!transport) return Promise.reject(new ShellUnavailable());
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          transport.post(JSON.stringify({ kind: 'invoke', id, command, args }));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      });
    },
    listen(event, handler, options) {
      if (!transport) return Promise.reject(new ShellUnavailable());
      const entry: Listener = { event, handler, ownWindow: options.ownWindow };
      listeners.add(entry);
      return Promise.resolve(() => {
        listeners.delete(entry);
      });
    },
  };
}
