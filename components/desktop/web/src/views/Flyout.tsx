import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { accessStatus, contractOf, type AccessStatus } from '../accessStatus';
import { commandFailureText, shellFailureText } from '../failures';
import { blurPointerFocus } from '../lockdown';
import { managementAvailability, publicResourceUrl, resourceStateLabel, type IconName } from '../presentation';
import { T, fill } from '../texts';
import type { AuxiliarySection, DesktopAction, DesktopSnapshot, Execute, RunShellAction } from '../types';
import { Icon, Wordmark } from './Icon';

export type FlyoutTone = 'neutral' | 'working' | 'good' | 'warning' | 'blocked';

export interface FlyoutStatus {
  label: string;
  tone: FlyoutTone;
  explanation: string;
  retry: boolean;
}

export function flyoutStatus(snapshot: DesktopSnapshot, access: AccessStatus): FlyoutStatus {
  const s = (label: string, tone: FlyoutTone, explanation = '', retry = false) => ({ label, tone, explanation, retry });
  if (snapshot.availability !== 'connected')
    return s(T.flyoutWaitingService, 'neutral', snapshot.availability === 'connecting' ? '' : T.flyoutServiceUnreachable);
  const type = snapshot.dralvex?.state?.type;
  switch (type) {
    case 'inspecting':
      return s(T.flyoutInspecting, 'working');
    case 'installationMissing':
      return s(T.flyoutWaitingDralvex, 'neutral', T.flyoutMissingText, true);
    case 'notActivated':
      return s(T.flyoutWaitingActivation, 'neutral', T.flyoutActivationText, true);
    case 'unavailable':
      return s(T.flyoutWaitingDralvex, 'neutral', T.flyoutUnavailableText, true);
    case 'enrollmentPending':
      return s(T.flyoutValidating, 'working');
    case 'readyToConfirm':
      return s(T.flyoutPreparing, 'working');
    case 'actionRequired':
      return s(T.flyoutLinkUnavailable, 'warning', T.flyoutLinkUnavailableText);
    case 'standardAccountConflict':
      return s(T.flyoutOtherAccount, 'warning', T.flyoutOtherAccountText);
    case 'cancelling':
    case 'disconnecting':
      return s(T.flyoutUpdatingLink, 'working');
    case 'connected':
    case 'restricted':
      return s(
        access.status,
        access.tone,
        access.tone === 'working' && !access.stale ? '' : access.explanation,
      );
    default:
      return s(T.reasonNotConfigured, 'neutral', T.flyoutConfigureText);
  }
}

/** The window height the flyout asks for: whole pixels within 232..700. */
export function flyoutHeight(scrollHeight: number): number {
  return Math.min(700, Math.max(232, Math.ceil(scrollHeight)));
}

const TONE_ICON: Record<FlyoutTone, IconName> = {
  good: 'check',
  working: 'working',
  warning: 'warning',
  blocked: 'warning',
  neutral: 'clock',
};

interface PanelError {
  summary: string;
  detail: string;
}

interface Props {
  snapshot: DesktopSnapshot;
  reset: number;
  execute: Execute;
  shellAction: RunShellAction;
}

export function FlyoutPanel({ snapshot, reset, execute, shellAction }: Props) {
  const rootRef = useRef<HTMLDivElement>(null);
  const innerRef = useRef<HTMLDivElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const menuWrapRef = useRef<HTMLDivElement>(null);
  const menuButtonRef = useRef<HTMLButtonElement>(null);
  const itemRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const alive = useRef(true);
  const resetRef = useRef(reset);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const doneTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastHeight = useRef<number | null>(null);

  const [error, setError] = useState<PanelError | null>(null);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState('');
  const [done, setDone] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);

  const access = accessStatus(snapshot);
  const status = flyoutStatus(snapshot, access);
  const contract = contractOf(snapshot);
  const contractRef = useRef(contract);
  contractRef.current = contract;
  const stateType = snapshot.dralvex?.state?.type;
  const dralvexConnected = stateType === 'connected' || stateType === 'restricted';
  const connected = snapshot.availability === 'connected';
  const inactive = snapshot.operational?.remote?.reason === 'superseded';
  const resources = snapshot.resources;
  const tenant = !!resources && resources.subjectKind === 'dralvex_tenant';
  const managementReady = !!resources && managementAvailability(resources, connected, inactive) === 'ready';
  const showAddress = dralvexConnected && access.address !== null;

  const clearCopy = () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = null;
    setCopied('');
  };
  const clearDone = () => {
    if (doneTimer.current) clearTimeout(doneTimer.current);
    doneTimer.current = null;
    setDone(false);
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (copyTimer.current) clearTimeout(copyTimer.current);
      if (doneTimer.current) clearTimeout(doneTimer.current);
    };
  }, []);

  // The window follows the panel's size.
  useLayoutEffect(() => {
    const root = rootRef.current;
    if (!root) return;
    const report = () => {
      const height = flyoutHeight(root.scrollHeight);
      if (height === lastHeight.current) return;
      lastHeight.current = height;
      shellAction({ type: 'setFlyoutContentHeight', height }).catch((e) => {
        if (alive.current) setError({ summary: T.errorResize, detail: commandFailureText(e) });
      });
    };
    report();
    const observer = new ResizeObserver(report);
    observer.observe(root);
    if (innerRef.current) observer.observe(innerRef.current);
    return () => observer.disconnect();
  }, [shellAction]);

  // Shown or hidden: start clean.
  useLayoutEffect(() => {
    if (reset === resetRef.current) return;
    resetRef.current = reset;
    blurPointerFocus();
    window.getSelection()?.removeAllRanges();
    setError(null);
    clearDone();
    clearCopy();
    setMenuOpen(false);
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [reset]);

  // Another contract or address: nothing copied before applies.
  const firstIdentity = useRef(true);
  useEffect(() => {
    if (firstIdentity.current) {
      firstIdentity.current = false;
      return;
    }
    clearCopy();
    setError(null);
  }, [contract, access.address]);

  const hide = () => {
    shellAction({ type: 'hideFlyout' }).catch((e) => {
      if (alive.current) setError({ summary: T.errorHide, detail: commandFailureText(e) });
    });
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.stopPropagation();
      hide();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  // The menu closes on a press outside it and when the window loses focus.
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: PointerEvent) => {
      if (!menuWrapRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    const onBlur = () => setMenuOpen(false);
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('blur', onBlur);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('blur', onBlur);
    };
  }, [menuOpen]);

  useLayoutEffect(() => {
    if (menuOpen) itemRefs.current[0]?.focus();
  }, [menuOpen]);

  const openWindow = (section: AuxiliarySection, resourceId: string | null = null, create = false) => {
    setError(null);
    shellAction({ type: 'openAuxiliary', target: { section, resourceId, create } }).catch((e) => {
      if (alive.current) setError({ summary: T.errorOpenWindow, detail: shellFailureText(e) });
    });
  };

  const copy = (text: string | null, key: string) => {
    if (!text) return;
    clearCopy();
    setError(null);
    const asked = contractRef.current;
    const write = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('clipboard unavailable'));
    write.then(
      () => {
        if (!alive.current || contractRef.current !== asked) return;
        setCopied(key);
        copyTimer.current = setTimeout(() => {
          copyTimer.current = null;
          setCopied('');
        }, 2000);
      },
      () => {
        if (!alive.current || contractRef.current !== asked) return;
        setError({ summary: T.errorCopy, detail: T.errorCopyAddressDetail });
      },
    );
  };

  const send = (action: DesktopAction) => {
    if (busy || snapshot.requestPending) return;
    setBusy(true);
    setError(null);
    const inspect = action.type === 'inspectDralvex';
    const askedAt = resetRef.current;
    if (inspect) clearDone();
    execute(action).then(
      () => {
        if (!inspect || !alive.current || resetRef.current !== askedAt) return;
        setDone(true);
        doneTimer.current = setTimeout(() => {
          doneTimer.current = null;
          setDone(false);
        }, 2000);
      },
      (e) => {
        if (!alive.current) return;
        setError({ summary: inspect ? T.errorCheck : T.errorOpenAddress, detail: commandFailureText(e) });
      },
    ).finally(() => {
      if (alive.current) setBusy(false);
    });
  };

  const closeMenu = (refocus: boolean) => {
    setMenuOpen(false);
    if (refocus) menuButtonRef.current?.focus();
  };

  const onMenuKey = (e: KeyboardEvent) => {
    const items = itemRefs.current.filter((x): x is HTMLButtonElement => !!x);
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => items[(i + items.length) % items.length]?.focus();
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        focus(index < 0 ? 0 : index + 1);
        break;
      case 'ArrowUp':
        e.preventDefault();
        focus(index < 0 ? 0 : index - 1);
        break;
      case 'Home':
        e.preventDefault();
        focus(0);
        break;
      case 'End':
        e.preventDefault();
        focus(items.length - 1);
        break;
      case 'Escape':
        e.preventDefault();
        e.stopPropagation();
        closeMenu(true);
        break;
      case 'Tab':
        e.preventDefault();
        closeMenu(true);
        break;
    }
  };

  const menuItems: [string, AuxiliarySection, IconName][] = [
    [T.about, 'settings', 'info'],
    [T.diagnostics, 'diagnostics', 'diagnostics'],
  ];

  const items = (resources?.items ?? []).filter((i) => i.intent !== 'deleted');
  const machine = snapshot.operational?.machineName || null;

  return (
    <div
      class="flyout"
      ref={rootRef}
      onPointerDown={(e) => {
        if (e.target === rootRef.current || e.target === innerRef.current) hide();
      }}
    >
      <div class="flyout-inner" ref={innerRef}>
        {tenant && resources && (
          <section class="panel resources-panel" aria-label={T.resourcesPanel}>
            <div class="rp-toolbar">
              <h2 class="rp-title">
                {T.resourcesHeading} <span class="rp-count">({items.length})</span>
              </h2>
              <button
                type="button"
                class="text-button"
                disabled={!managementReady || !resources.createAction?.allowed || busy}
                onClick={() => openWindow('resources', null, true)}
              >
                <Icon name="plus" size={15} />
                {T.add}
              </button>
            </div>
            {!managementReady && <p class="rp-note">{T.readOnlyNote}</p>}
            <ul class="rp-list" ref={listRef}>
              {items.length === 0 && <li class="rp-empty">{T.noResources}</li>}
              {items.map((item) => {
                const state = resourceStateLabel(resources, item, connected, inactive);
                const url = publicResourceUrl(item.publicHost);
                const key = item.resourceId;
                return (
                  <li class="rp-row" key={key}>
                    <button
                      type="button"
                      class="rp-main"
                      aria-label={item.displayName}
                      title={item.displayName}
                      aria-describedby={`rp-state-${key} rp-host-${key}`}
                      onClick={() => openWindow('resources', item.resourceId)}
                    >
                      <span class="rp-line">
                        <span class="rp-name ellipsis">{item.displayName}</span>
                        <span id={`rp-state-${key}`} class={`rp-state tone-${state.tone}`} title={state.reason}>
                          {state.label}
                        </span>
                      </span>
                      <span id={`rp-host-${key}`} class="rp-host ellipsis">
                        {item.publicHost || T.hostUnconfirmed}
                      </span>
                    </button>
                    <span class="copy-wrap">
                      {copied === key && (
                        <span class="bubble" role="status">
                          {T.copied}
                        </span>
                      )}
                      <button
                        type="button"
                        class="icon-button"
                        aria-label={fill(T.copyAddressOf, { displayName: item.displayName })}
                        disabled={!url}
                        onClick={() => copy(url, key)}
                      >
                        <Icon name={copied === key ? 'check' : 'copy'} size={15} />
                      </button>
                    </span>
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={fill(T.openNamed, { displayName: item.displayName })}
                      disabled={!state.canOpen || busy || !managementReady}
                      onClick={() =>
                        send({ type: 'openResource', resourceId: item.resourceId, expectedGeneration: item.generation })
                      }
                    >
                      <Icon name="open" size={15} />
                    </button>
                  </li>
                );
              })}
            </ul>
            {resources.nextCursor != null && (
              <button type="button" class="text-button rp-all" onClick={() => openWindow('resources')}>
                {T.allResources}
              </button>
            )}
          </section>
        )}
        <section class="panel base-panel" aria-label={T.basePanel}>
          <header class="bp-header">
            <div class="bp-who">
              <p class="bp-contract ellipsis">{contract ? fill(T.contract, { contract }) : T.thisComputer}</p>
              <p class="bp-machine ellipsis" title={machine ?? undefined}>
                {machine ?? T.noMachineName}
              </p>
            </div>
            <div class="menu-wrap" ref={menuWrapRef}>
              <button
                type="button"
                class="icon-button"
                ref={menuButtonRef}
                aria-label={T.moreOptions}
                title={T.moreOptions}
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                onClick={() => setMenuOpen((o) => !o)}
                onKeyDown={(e) => {
                  if (!menuOpen && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
                    e.preventDefault();
                    setMenuOpen(true);
                  }
                }}
              >
                <Icon name="more" size={15} />
              </button>
              {menuOpen && (
                <div class="menu" role="menu" aria-label={T.moreOptions} onKeyDown={onMenuKey}>
                  {menuItems.map(([text, section, icon], i) => (
                    <button
                      type="button"
                      role="menuitem"
                      class="menu-item"
                      key={section}
                      tabIndex={-1}
                      ref={(el) => {
                        itemRefs.current[i] = el;
                      }}
                      onClick={() => {
                        closeMenu(true);
                        openWindow(section);
                      }}
                    >
                      <Icon name={icon} size={15} />
                      {text}
                    </button>
                  ))}
                </div>
              )}
            </div>
          </header>
          <div class="bp-content">
            <Wordmark alt={T.wordmark} />
            {showAddress && (
              <div class="bp-address">
                <p class="bp-address-label">{access.stale ? T.lastConfirmedAddress : T.yourAddress}</p>
                <div class="bp-address-line">
                  <span class="bp-address-text ellipsis" title={access.address ?? undefined}>
                    {access.address}
                  </span>
                  <span class="copy-wrap">
                    {copied === 'base' && (
                      <span class="bubble" role="status">
                        {T.copied}
                      </span>
                    )}
                    <button
                      type="button"
                      class="icon-button"
                      aria-label={T.copyAddress}
                      onClick={() => copy(access.copyText, 'base')}
                    >
                      <Icon name={copied === 'base' ? 'check' : 'copy'} size={15} />
                    </button>
                  </span>
                  <button
                    type="button"
                    class="icon-button"
                    aria-label={T.openInBrowser}
                    disabled={!access.canOpen || busy}
                    onClick={() => send({ type: 'openDralvex', expectedSequence: snapshot.sequence })}
                  >
                    <Icon name="open" size={15} />
                  </button>
                </div>
              </div>
            )}
            <p class={`bp-status tone-${status.tone}${showAddress ? '' : ' bp-status-large'}`} role="status">
              <Icon name={TONE_ICON[status.tone]} />
              <span class="ellipsis">{status.label}</span>
            </p>
            {status.explanation && <p class="bp-explanation">{status.explanation}</p>}
          </div>
          <footer class="bp-footer">
            {status.retry && (
              <button
                type="button"
                class="text-button"
                disabled={busy || snapshot.requestPending}
                onClick={() => send({ type: 'inspectDralvex' })}
              >
                {busy ? T.checking : T.checkNow}
              </button>
            )}
            {error ? (
              <p class="bp-error" role="alert" title={error.detail} aria-label={error.detail}>
                <Icon name="warning" size={15} />
                <span class="ellipsis">{error.summary}</span>
              </p>
            ) : (
              done && (
                <p class="bp-done" role="status">
                  {T.checkDone}
                </p>
              )
            )}
          </footer>
        </section>
      </div>
    </div>
  );
}
