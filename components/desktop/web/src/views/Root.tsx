import { useEffect, useRef, useState } from 'preact/hooks';
import { commandFailureText } from '../failures';
import { blurPointerFocus } from '../lockdown';
import type { Shell, Unlisten } from '../shell';
import { newerSnapshot, normalizeSnapshot, subscribeSnapshots, type SnapshotSubscription } from '../snapshot';
import { T } from '../texts';
import type {
  AuxiliaryTarget,
  DesktopActionResult,
  DesktopSnapshot,
  Execute,
  RunShellAction,
  ShellContext,
} from '../types';
import { AuxiliaryShell } from './AuxiliaryShell';
import { FlyoutPanel } from './Flyout';

function setMaxHeight(px: unknown) {
  if (typeof px === 'number' && Number.isFinite(px))
    document.documentElement.style.setProperty('--flyout-max-height', `${px}px`);
}

export function Root({ shell }: { shell: Shell }) {
  const [context, setContext] = useState<ShellContext | null>(null);
  const [snapshot, setSnapshot] = useState<DesktopSnapshot | null>(null);
  const [failure, setFailure] = useState('');
  const [reset, setReset] = useState(0);
  const readySent = useRef(false);
  const commands = useRef<{ execute: Execute; shellAction: RunShellAction }>({
    execute: (action) => shell.invoke('execute_action', { action }) as Promise<DesktopActionResult>,
    shellAction: (action) => shell.invoke('shell_action', { action }),
  });

  useEffect(() => {
    let alive = true;
    let subscription: SnapshotSubscription | null = null;
    const removals: Unlisten[] = [];
    shell.invoke('get_shell_context').then(
      (value) => {
        if (!alive) return;
        const ctx = value as ShellContext;
        setContext(ctx);
        const root = document.documentElement;
        root.classList.add(ctx.surface === 'auxiliary' ? 'surface-auxiliary' : 'surface-main');
        setMaxHeight(ctx.maxFlyoutHeight);
        subscription = subscribeSnapshots(
          shell,
          (s) => setSnapshot((current) => newerSnapshot(current, normalizeSnapshot(s))),
          (e) => setFailure(commandFailureText(e)),
        );
        Promise.all([
          shell.listen(
            'auxiliary_target',
            (p) => {
              if (typeof p === 'object' && p !== null)
                setContext((c) => (c ? { ...c, target: p as AuxiliaryTarget } : c));
            },
            { ownWindow: true },
          ),
          shell.listen(
            'shell_geometry',
            (p) => setMaxHeight((p as { maxHeight?: unknown } | null)?.maxHeight),
            { ownWindow: false },
          ),
          shell.listen('flyout_reset', () => setReset((r) => r + 1), { ownWindow: false }),
          shell.listen('flyout_pointer_activation', () => blurPointerFocus(), { ownWindow: false }),
        ]).then(
          (handles) => {
            if (!alive) handles.forEach((h) => h());
            else removals.push(...handles);
          },
          (e) => {
            if (alive) setFailure(commandFailureText(e));
          },
        );
      },
      (e) => {
        if (alive) setFailure(commandFailureText(e));
      },
    );
    return () => {
      alive = false;
      subscription?.stop();
      removals.forEach((r) => r());
    };
  }, [shell]);

  // An auxiliary window is shown once its page has something to show.
  const hasSomething = snapshot !== null || failure !== '';
  useEffect(() => {
    if (context?.surface !== 'auxiliary' || !hasSomething || readySent.current) return;
    const timer = setTimeout(() => {
      readySent.current = true;
      commands.current.shellAction({ type: 'auxiliaryReady' }).catch(() => {});
    }, 0);
    return () => clearTimeout(timer);
  }, [context?.surface, hasSomething]);

  if (!context || !snapshot) {
    return (
      <p class="root-status" role="status">
        {failure || T.connecting}
      </p>
    );
  }
  if (context.surface === 'auxiliary') {
    return (
      <AuxiliaryShell
        shell={shell}
        snapshot={snapshot}
        target={context.target}
        version={context.version}
        execute={commands.current.execute}
        shellAction={commands.current.shellAction}
      />
    );
  }
  return (
    <FlyoutPanel
      snapshot={snapshot}
      reset={reset}
      execute={commands.current.execute}
      shellAction={commands.current.shellAction}
    />
  );
}
