import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { shellFailureText } from '../failures';
import type { Shell } from '../shell';
import { T } from '../texts';
import type { AuxiliaryTarget, DesktopSnapshot, Execute, RunShellAction } from '../types';
import { AboutView, DiagnosticsView } from './Diagnostics';
import { ResourcesView, type ResourcesViewHandle } from './ResourcesView';

interface Props {
  shell: Shell;
  snapshot: DesktopSnapshot;
  target: AuxiliaryTarget;
  version: string;
  execute: Execute;
  shellAction: RunShellAction;
}

export function AuxiliaryShell({ shell, snapshot, target, version, execute, shellAction }: Props) {
  const [closeFailure, setCloseFailure] = useState('');
  const viewRef = useRef<ResourcesViewHandle | null>(null);
  const section = target.section;
  const resources = snapshot.resources ?? null;

  const closeWindow = () => {
    shellAction({ type: 'closeAuxiliary' }).catch((e) => setCloseFailure(shellFailureText(e)));
  };
  const closeRequest = (fromWindow: boolean) => {
    if (section === 'resources' && viewRef.current) viewRef.current.requestWindowClose(fromWindow);
    else closeWindow();
  };
  const closeRef = useRef(closeRequest);
  closeRef.current = closeRequest;

  useEffect(() => {
    let alive = true;
    let remove: (() => void) | null = null;
    shell.listen('auxiliary_close_requested', () => closeRef.current(true), { ownWindow: true }).then(
      (r) => {
        if (alive) remove = r;
        else r();
      },
      () => {},
    );
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (e.target instanceof Element && e.target.closest('dialog')) return;
      e.preventDefault();
      closeRef.current(false);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      remove?.();
      document.removeEventListener('keydown', onKey);
    };
  }, [shell]);

  // The window's target reaches the view after it has rendered.
  const viewExists = section === 'resources' && resources !== null;
  useLayoutEffect(() => {
    if (!viewExists) return;
    const id = target.resourceId ?? null;
    const create = target.create === true;
    const timer = setTimeout(() => viewRef.current?.openTarget(id, create), 0);
    return () => clearTimeout(timer);
  }, [viewExists, target]);

  let body;
  if (section === 'resources') {
    body = resources ? (
      <ResourcesView
        handleRef={viewRef}
        resources={resources}
        connected={snapshot.availability === 'connected'}
        inactive={snapshot.operational?.remote?.reason === 'superseded'}
        execute={execute}
        onSurfaceClosed={closeWindow}
      />
    ) : (
      <section class="rv-waiting">
        <h1>{T.resourcesHeading}</h1>
        <p role="status">{T.waitingResources}</p>
      </section>
    );
  } else if (section === 'settings') {
    body = <AboutView snapshot={snapshot} version={version} onClose={closeWindow} />;
  } else if (section === 'diagnostics') {
    body = <DiagnosticsView snapshot={snapshot} version={version} onClose={closeWindow} />;
  } else {
    // No view of this page opens this section; it only offers a way out.
    body = (
      <footer class="aux-footer aux-footer-end">
        <button type="button" class="button primary" onClick={closeWindow}>
          {T.close}
        </button>
      </footer>
    );
  }
  return (
    <div class={`aux aux-${section}`}>
      {closeFailure && (
        <p class="aux-alert" role="alert">
          {closeFailure}
        </p>
      )}
      {body}
    </div>
  );
}
