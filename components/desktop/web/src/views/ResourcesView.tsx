import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { commandFailureText } from '../failures';
import {
  chipIcon,
  managementAvailability,
  publicResourceUrl,
  resourceStateLabel,
  type StateLabel,
} from '../presentation';
import { T, fill } from '../texts';
import type {
  DesktopAction,
  DesktopActionResult,
  DesktopResourceItem,
  DesktopResources,
  Execute,
  OriginScheme,
  ResourceFormDto,
} from '../types';
import { FIELD_ORDER, validateResourceForm, type FieldErrors, type FormField, type ResourceForm } from '../validateResourceForm';
import { Icon } from './Icon';

export interface ResourcesViewHandle {
  requestWindowClose(force: boolean): void;
  openTarget(resourceId: string | null, create: boolean): void;
}

type Mode = null | 'details' | 'editor' | 'confirm' | 'discard';

interface Confirmation {
  label: string;
  action: DesktopAction;
}

interface Draft {
  identity: string;
  resourceId: string | null;
  generation: string;
  desiredRevisionNumber: string;
  metadataEditable: boolean;
  routeEditable: boolean;
  initialForm: ResourceForm;
}

const DEFAULT_PORT: Record<OriginScheme, string> = { http: '80', https: '443', tcp: '5086' };

const FIELD_IDS: Record<FormField, string> = {
  displayName: 'resource-name',
  description: 'resource-description',
  label: 'resource-label',
  originHost: 'resource-host',
  originPort: 'resource-port',
};

function uuid4(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function identityKey(r: DesktopResources): string {
  return JSON.stringify([r.subjectKind, r.subjectId, r.namespace?.currentLabel ?? null, r.namespace?.desiredLabel ?? null]);
}

/** The changes a resource's details offer, by intent and what the server allows. */
export function offeredChanges(item: DesktopResourceItem): string[] {
  const a = item.actions;
  const out: string[] = [];
  if (item.intent === 'active' && a.pause.allowed) out.push(T.pause);
  if (item.intent === 'paused' && a.resume.allowed) out.push(T.resume);
  if (item.intent === 'deleted' && a.restore.allowed) out.push(T.restore);
  if (a.editMetadata.allowed || a.editRoute.allowed) out.push(T.edit);
  if (a.delete.allowed) out.push(T.delete);
  return out;
}

/** The form as sent: texts as typed; an empty description only clears an existing one. */
export function formDto(form: ResourceForm, initial: ResourceForm): ResourceFormDto {
  const dto: ResourceFormDto = {
    displayName: form.displayName,
    label: form.label,
    originScheme: form.originScheme,
    originHost: form.originHost,
    originPort: form.originPort,
  };
  if (!(form.description === '' && initial.description === '')) dto.description = form.description;
  return dto;
}

function addressSuffix(items: DesktopResourceItem[]): string | null {
  for (const i of items) {
    const prefix = `${i.configuration?.label}.`;
    if (publicResourceUrl(i.publicHost) && i.publicHost.startsWith(prefix)) return i.publicHost.slice(prefix.length - 1);
  }
  return null;
}

interface Props {
  resources: DesktopResources;
  connected: boolean;
  inactive: boolean;
  execute: Execute;
  onSurfaceClosed: () => void;
  handleRef?: RefObject<ResourcesViewHandle | null>;
}

export function ResourcesView(props: Props) {
  const { resources, connected, inactive, execute, onSurfaceClosed } = props;
  const items = resources.items ?? [];
  const identity = identityKey(resources);
  const availability = managementAvailability(resources, connected, inactive);
  const confirmationRequired = (resources.pendingOperations ?? []).some((o) => o.phase === 'requires_confirmation');

  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState('');
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [mode, setModeState] = useState<Mode>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [draft, setDraftState] = useState<Draft | null>(null);
  const [form, setForm] = useState<ResourceForm | null>(null);
  const [portTouched, setPortTouched] = useState(false);
  const [submitted, setSubmittedState] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});
  const [, setTick] = useState(0);

  const editorId = useRef(uuid4());
  const mounted = useRef(true);
  const busyRef = useRef(false);
  const identityRef = useRef(identity);
  identityRef.current = identity;
  const genRef = useRef(0);
  const modeRef = useRef<Mode>(null);
  const draftRef = useRef<Draft | null>(null);
  const submittedRef = useRef<string | null>(null);
  const forceRef = useRef(false);
  const focusField = useRef('resource-name');
  const returnFocus = useRef<HTMLElement | null>(null);
  const copyCounter = useRef(0);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const errorRef = useRef('');
  errorRef.current = error;
  const pendingFocus = useRef<null | 'mode' | 'invalid' | 'field'>(null);
  const afterRender = useRef<(() => void)[]>([]);
  const surfaceRef = useRef<HTMLElement>(null);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const promptRef = useRef<HTMLDialogElement>(null);
  const promptFirstRef = useRef<HTMLButtonElement>(null);
  const cancelChangeRef = useRef<HTMLButtonElement>(null);
  const errorLineRef = useRef<HTMLParagraphElement>(null);

  const setBusy = (b: boolean) => {
    busyRef.current = b;
    setBusyState(b);
  };
  const setMode = (m: Mode) => {
    modeRef.current = m;
    setModeState(m);
  };
  const setDraft = (d: Draft | null) => {
    draftRef.current = d;
    setDraftState(d);
  };
  const setSubmitted = (s: string | null) => {
    submittedRef.current = s;
    setSubmittedState(s);
  };
  const later = (fn: () => void) => {
    afterRender.current.push(fn);
    setTick((t) => t + 1);
  };

  const selected = selectedId ? (items.find((i) => i.resourceId === selectedId) ?? null) : null;
  const locked = availability !== 'ready' || busy || resources.refreshPending || confirmationRequired;
  const actionable = (item: DesktopResourceItem | null) => !!item && !locked && !item.pending;
  const stateOf = (item: DesktopResourceItem): StateLabel => resourceStateLabel(resources, item, connected, inactive);

  // ---- the one path every action takes ----
  const sendAction = async (action: DesktopAction): Promise<DesktopActionResult | null> => {
    const lockedNow =
      availability !== 'ready' || busyRef.current || resources.refreshPending || confirmationRequired;
    if (action.type === 'openResource') {
      const item = items.find((i) => i.resourceId === action.resourceId);
      if (!item || !stateOf(item).canOpen || busyRef.current) return null;
    } else if (action.type === 'refreshResources') {
      if (!connected || !resources.capable || busyRef.current || resources.refreshPending) return null;
    } else if (lockedNow) {
      return null;
    }
    const askedIdentity = identityRef.current;
    const askedGen = genRef.current;
    setBusy(true);
    setError('');
    try {
      const result = await execute(action);
      return mounted.current && identityRef.current === askedIdentity ? result : null;
    } catch (e) {
      if (mounted.current && identityRef.current === askedIdentity && genRef.current === askedGen)
        setError(commandFailureText(e));
      return null;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const announceClosed = (): Promise<boolean> =>
    execute({ type: 'setResourceEditorOpen', editorId: editorId.current, open: false }).then(
      () => true,
      (e) => {
        if (mounted.current) setError(commandFailureText(e));
        return false;
      },
    );

  // ---- modes ----
  const showMode = (m: Exclude<Mode, null>) => {
    genRef.current += 1;
    setMode(m);
    setError('');
    pendingFocus.current = 'mode';
  };

  const clearEditor = () => {
    setDraft(null);
    setForm(null);
    setSubmitted(null);
    setFieldErrors({});
    forceRef.current = false;
  };

  const close = (returnToDetails: boolean) => {
    genRef.current += 1;
    setMode(null);
    const hadDraft = draftRef.current !== null;
    clearEditor();
    setConfirmation(null);
    setError('');
    if (returnToDetails) showMode('details');
    const back = returnFocus.current;
    if (back && back.isConnected) back.focus();
    const announced = hadDraft ? announceClosed() : Promise.resolve(true);
    if (!returnToDetails) {
      announced.then((ok) => {
        if (ok && mounted.current) onSurfaceClosed();
      });
    }
  };

  const dirty = (() => {
    if (!draft || !form) return false;
    return (Object.keys(form) as (keyof ResourceForm)[]).some((k) => form[k] !== draft.initialForm[k]);
  })();

  const cancel = (force = false) => {
    const m = modeRef.current;
    if (busyRef.current && (m === 'editor' || m === 'confirm')) return;
    if (m === 'editor' && (dirty || submittedRef.current)) {
      forceRef.current = force;
      showMode('discard');
      return;
    }
    if (m === 'discard') {
      forceRef.current = false;
      showMode('editor');
      return;
    }
    if (m === 'confirm') {
      setConfirmation(null);
      showMode('details');
      return;
    }
    const d = draftRef.current;
    close(!force && m === 'editor' && !!d && d.resourceId !== null);
  };

  const openEditor = async (item: DesktopResourceItem | null) => {
    if (locked || resources.createPending) return;
    if (item) {
      if (item.pending || !(item.actions.editMetadata.allowed || item.actions.editRoute.allowed)) return;
    } else if (!resources.createAction?.allowed || !resources.namespace) {
      return;
    }
    const askedIdentity = identityRef.current;
    const askedGen = genRef.current;
    setBusy(true);
    setError('');
    try {
      await execute({ type: 'setResourceEditorOpen', editorId: editorId.current, open: true });
    } catch (e) {
      if (mounted.current && identityRef.current === askedIdentity && genRef.current === askedGen)
        setError(commandFailureText(e));
      if (mounted.current) setBusy(false);
      return;
    }
    if (!mounted.current || identityRef.current !== askedIdentity || genRef.current !== askedGen) {
      announceClosed();
      if (mounted.current) setBusy(false);
      return;
    }
    setBusy(false);
    const initial: ResourceForm = item
      ? {
          displayName: item.displayName,
          description: item.description ?? '',
          label: item.configuration.label,
          originScheme: item.configuration.originScheme,
          originHost: item.configuration.originHost,
          originPort: String(item.configuration.originPort),
        }
      : { displayName: '', description: '', label: '', originScheme: 'http', originHost: '127.0.0.1', originPort: '80' };
    setDraft({
      identity: askedIdentity,
      resourceId: item ? item.resourceId : null,
      generation: item ? item.generation : (resources.namespace?.generation ?? '0'),
      desiredRevisionNumber: item ? item.desiredRevisionNumber : '0',
      metadataEditable: item ? item.actions.editMetadata.allowed : true,
      routeEditable: item ? item.actions.editRoute.allowed : true,
      initialForm: initial,
    });
    setForm({ ...initial });
    forceRef.current = false;
    setFieldErrors({});
    setPortTouched(item !== null);
    focusField.current = 'resource-name';
    showMode('editor');
  };

  const askConfirmation = (item: DesktopResourceItem, label: string) => {
    if (!actionable(item)) return;
    const kind =
      label === T.pause
        ? (['pauseResource', item.actions.pause] as const)
        : label === T.resume
          ? (['resumeResource', item.actions.resume] as const)
          : label === T.restore
            ? (['restoreResource', item.actions.restore] as const)
            : (['deleteResource', item.actions.delete] as const);
    if (!kind[1].allowed) return;
    returnFocus.current = document.activeElement as HTMLElement | null;
    setSelectedId(item.resourceId);
    setConfirmation({
      label,
      action: { type: kind[0], resourceId: item.resourceId, expectedGeneration: item.generation },
    });
    showMode('confirm');
  };

  const confirm = async () => {
    if (!confirmation || !actionable(selected)) return;
    const result = await sendAction(confirmation.action);
    if (!result || !mounted.current) return;
    setConfirmation(null);
    if (modeRef.current === 'confirm') showMode('details');
  };

  // ---- editor derived values ----
  const item = draft?.resourceId ? (items.find((i) => i.resourceId === draft.resourceId) ?? null) : null;
  const routeChanged =
    !!draft &&
    !!form &&
    (['label', 'originScheme', 'originHost', 'originPort'] as const).some((k) => form[k] !== draft.initialForm[k]);
  const metadataChanged =
    !!draft && !!form && (form.displayName !== draft.initialForm.displayName || form.description !== draft.initialForm.description);
  const metadataEnabled =
    !!draft && !submitted && draft.metadataEditable && (draft.resourceId === null || !!item?.actions.editMetadata.allowed);
  const routeEnabled =
    !!draft && !submitted && draft.routeEditable && (draft.resourceId === null || !!item?.actions.editRoute.allowed);
  const stale =
    !!draft &&
    (draft.resourceId !== null
      ? !item || item.generation !== draft.generation || item.desiredRevisionNumber !== draft.desiredRevisionNumber
      : (resources.namespace?.generation ?? '0') !== draft.generation);
  const saveBlocked =
    !draft ||
    locked ||
    !!submitted ||
    stale ||
    resources.createPending ||
    !!item?.pending ||
    (draft.resourceId !== null
      ? !item ||
        !(item.actions.editMetadata.allowed || item.actions.editRoute.allowed) ||
        (routeChanged && !routeEnabled) ||
        (metadataChanged && !metadataEnabled)
      : !resources.createAction?.allowed);

  const submit = async () => {
    const d = draftRef.current;
    if (!d || !form || d.identity !== identityRef.current || saveBlocked) return;
    const errors = validateResourceForm(form);
    setFieldErrors(errors);
    if (Object.keys(errors).length > 0) {
      pendingFocus.current = 'invalid';
      return;
    }
    const dto = formDto(form, d.initialForm);
    const action: DesktopAction =
      d.resourceId === null
        ? { type: 'createResource', expectedNamespaceGeneration: d.generation, form: dto }
        : {
            type: 'replaceResource',
            resourceId: d.resourceId,
            expectedGeneration: d.generation,
            expectedDesiredRevisionNumber: d.desiredRevisionNumber,
            form: dto,
          };
    const askedGen = genRef.current;
    const result = await sendAction(action);
    if (result && genRef.current === askedGen && draftRef.current === d) setSubmitted(result.requestId);
  };

  const checkConnection = async (e: Event) => {
    const pressed = e.currentTarget as HTMLElement;
    const d = draftRef.current;
    await sendAction({ type: 'refreshResources', expectedProjectionGeneration: resources.projectionGeneration });
    if (!mounted.current || draftRef.current !== d || modeRef.current !== 'editor') return;
    const active = document.activeElement;
    if (active === pressed || active === document.body || active === surfaceRef.current || active === null)
      pendingFocus.current = 'field';
    setTick((t) => t + 1);
  };

  // ---- effects ----
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (copyTimer.current) clearTimeout(copyTimer.current);
      if (draftRef.current) {
        execute({ type: 'setResourceEditorOpen', editorId: editorId.current, open: false }).catch(() => {});
      }
    };
  }, []);

  // The account or its address changed: an open draft no longer applies.
  const lastIdentity = useRef(identity);
  useEffect(() => {
    if (lastIdentity.current === identity) return;
    lastIdentity.current = identity;
    if (!draftRef.current) return;
    genRef.current += 1;
    setMode(null);
    clearEditor();
    setConfirmation(null);
    announceClosed();
    setError(T.identityChanged);
  }, [identity]);

  // The outcome of the editor's own submission.
  const last = resources.lastSubmission;
  useEffect(() => {
    if (!draft || !submitted || !last || last.requestId !== submitted) return;
    if (last.outcome === 'applied') {
      close(draft.resourceId !== null && !forceRef.current);
    } else if (last.outcome === 'rejected') {
      setSubmitted(null);
      setError(commandFailureText({ code: last.code ?? 'resource_command_rejected' }));
    } else if (last.outcome === 'unconfirmed') {
      setError(T.unconfirmedSubmission);
    }
  }, [last?.requestId, last?.outcome, last?.code, draft, submitted]);

  // After the display updates: dialogs, focus, deferred work.
  useLayoutEffect(() => {
    const dialog = promptRef.current;
    if (dialog && (mode === 'confirm' || mode === 'discard') && !dialog.open) dialog.showModal();
    const focusFirstEnabledInput = () => {
      const el = surfaceRef.current?.querySelector<HTMLElement>(
        'input:not([disabled]):not([type=hidden]), textarea:not([disabled])',
      );
      el?.focus();
    };
    const focusEditorField = () => {
      const el = document.getElementById(focusField.current) as HTMLInputElement | null;
      if (el && !el.disabled) el.focus();
      else focusFirstEnabledInput();
    };
    const request = pendingFocus.current;
    pendingFocus.current = null;
    if (request === 'mode') {
      if (mode === 'editor') focusEditorField();
      else if (mode === 'confirm') cancelChangeRef.current?.focus();
      else if (mode === 'details') titleRef.current?.focus();
      else if (mode === 'discard') promptFirstRef.current?.focus();
    } else if (request === 'invalid') {
      const first = FIELD_ORDER.find((f) => fieldErrors[f]);
      if (first) document.getElementById(FIELD_IDS[first])?.focus();
    } else if (request === 'field') {
      const el = document.getElementById(focusField.current) as HTMLInputElement | null;
      if (el && !el.disabled) el.focus();
    }
    const work = afterRender.current;
    afterRender.current = [];
    work.forEach((fn) => fn());
  });

  useLayoutEffect(() => {
    if (error && (mode === 'editor' || mode === 'discard')) errorLineRef.current?.scrollIntoView({ block: 'nearest' });
  }, [error]);

  // ---- copying ----
  const copy = (it: DesktopResourceItem) => {
    const url = publicResourceUrl(it.publicHost);
    if (!url) return;
    const askedIdentity = identityRef.current;
    const askedGen = genRef.current;
    const count = ++copyCounter.current;
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = null;
    setCopiedId(null);
    let remembered = errorRef.current;
    if (remembered.startsWith(T.errorCopy)) {
      setError('');
      remembered = '';
    }
    const same = () =>
      mounted.current && identityRef.current === askedIdentity && genRef.current === askedGen && copyCounter.current === count;
    const write = navigator.clipboard?.writeText(url) ?? Promise.reject(new Error('clipboard unavailable'));
    write.then(
      () => {
        if (!same()) return;
        setCopiedId(it.resourceId);
        copyTimer.current = setTimeout(() => {
          copyTimer.current = null;
          setCopiedId(null);
        }, 2000);
      },
      () => {
        if (same() && errorRef.current === remembered) setError(T.copyFailed);
      },
    );
  };

  // ---- the handle the window uses ----
  const handle: ResourcesViewHandle = {
    requestWindowClose(force) {
      if (modeRef.current) cancel(force);
      else onSurfaceClosed();
    },
    openTarget(resourceId, create) {
      if (draftRef.current || busyRef.current || modeRef.current === 'confirm') return;
      if (modeRef.current) {
        genRef.current += 1;
        setMode(null);
      }
      later(() => {
        if (create) {
          void openEditor(null);
        } else if (resourceId && items.some((i) => i.resourceId === resourceId)) {
          setSelectedId(resourceId);
          showMode('details');
        }
      });
    },
  };
  const handleHolder = useRef(handle);
  handleHolder.current = handle;
  if (props.handleRef) {
    props.handleRef.current = {
      requestWindowClose: (f) => handleHolder.current.requestWindowClose(f),
      openTarget: (id, c) => handleHolder.current.openTarget(id, c),
    };
  }

  // ---- drawing ----
  const errorLine = error ? (
    <p class="rv-error" role="alert" ref={errorLineRef}>
      {error}
    </p>
  ) : null;

  if (mode === null) {
    return (
      <section class="rv-wait" ref={surfaceRef}>
        <h1>{T.resourceUnavailable}</h1>
        <p role="status">{error || T.waitingResource}</p>
        <footer class="aux-footer aux-footer-end">
          <button type="button" class="button primary" onClick={() => onSurfaceClosed()}>
            {T.close}
          </button>
        </footer>
      </section>
    );
  }

  const editing = mode === 'editor' || mode === 'discard';
  const title = editing
    ? draft?.resourceId
      ? T.editResource
      : T.newResource
    : (selected?.displayName ?? T.resourceUnavailable);

  return (
    <>
      <section class="rv-surface" ref={surfaceRef} aria-labelledby="rv-title">
        <h1 id="rv-title" class="rv-title ellipsis" tabIndex={-1} ref={titleRef}>
          {title}
        </h1>
        {editing && draft && form ? (
          <Editor
            draft={draft}
            form={form}
            resources={resources}
            busy={busy}
            submitted={submitted}
            fieldErrors={fieldErrors}
            metadataEnabled={metadataEnabled}
            routeEnabled={routeEnabled}
            stale={stale}
            saveBlocked={saveBlocked}
            routeChanged={routeChanged}
            inactive={inactive}
            connected={connected}
            showCheck={
              error !== '' || stale || availability === 'offline' || availability === 'stale' || confirmationRequired
            }
            errorLine={errorLine}
            onField={(field, value) => {
              setForm((f) => {
                if (!f) return f;
                const next = { ...f, [field]: value };
                if (field === 'originScheme') {
                  const old = f.originScheme;
                  if (!portTouched && f.originPort === DEFAULT_PORT[old]) next.originPort = DEFAULT_PORT[value as OriginScheme];
                }
                return next;
              });
              if (field === 'originPort') setPortTouched(true);
              if (field in fieldErrors) {
                setFieldErrors((e) => {
                  const n = { ...e };
                  delete n[field as FormField];
                  return n;
                });
              }
            }}
            onFocusField={(id) => {
              focusField.current = id;
            }}
            onSubmit={() => void submit()}
            onCancel={() => cancel(false)}
            onCheck={(e) => void checkConnection(e)}
          />
        ) : (
          <Details
            item={selected}
            state={selected ? stateOf(selected) : null}
            resources={resources}
            availability={availability}
            inactive={inactive}
            connected={connected}
            busy={busy}
            actionable={actionable(selected)}
            onlyCheck={!!selected && (selected.pending || confirmationRequired)}
            copied={copiedId !== null && copiedId === selected?.resourceId}
            errorLine={mode === 'details' ? errorLine : null}
            onCopy={copy}
            onOpen={(it) =>
              void sendAction({ type: 'openResource', resourceId: it.resourceId, expectedGeneration: it.generation })
            }
            onCheck={() =>
              void sendAction({ type: 'refreshResources', expectedProjectionGeneration: resources.projectionGeneration })
            }
            onAsk={askConfirmation}
            onEdit={(it) => {
              returnFocus.current = document.activeElement as HTMLElement | null;
              void openEditor(it);
            }}
          />
        )}
      </section>
      {(mode === 'confirm' || mode === 'discard') && (
        <dialog
          class="rv-prompt"
          ref={promptRef}
          aria-labelledby="resource-prompt-title"
          onCancel={(e) => {
            e.preventDefault();
            cancel(false);
          }}
        >
          {mode === 'discard' ? (
            <>
              <h2 id="resource-prompt-title">{submitted ? T.closeFormTitle : T.discardTitle}</h2>
              <p>{submitted ? T.closeFormText : T.discardText}</p>
              <footer class="aux-footer aux-footer-end">
                <button type="button" class="button" ref={promptFirstRef} onClick={() => cancel(false)}>
                  {submitted ? T.keepWaiting : T.keepEditing}
                </button>
                <button
                  type="button"
                  class={submitted ? 'button' : 'button danger'}
                  onClick={() => close(!!draft?.resourceId && !forceRef.current)}
                >
                  {submitted ? T.closeForm : T.discard}
                </button>
              </footer>
            </>
          ) : (
            <>
              <h2 id="resource-prompt-title">{fill(T.confirmTitle, { label: confirmation?.label ?? '' })}</h2>
              {selected && (
                <>
                  <p>
                    <strong>{selected.displayName}</strong>
                  </p>
                  <p>
                    {confirmation?.label === T.delete
                      ? T.confirmDeleteText
                      : confirmation?.label === T.pause
                        ? T.confirmPauseText
                        : T.confirmOtherText}
                  </p>
                  {errorLine}
                </>
              )}
              <footer class="aux-footer">
                <button
                  type="button"
                  class="link-button"
                  ref={cancelChangeRef}
                  disabled={busy}
                  onClick={() => cancel(false)}
                >
                  {T.cancelChange}
                </button>
                <button
                  type="button"
                  class={confirmation?.label === T.delete ? 'button primary danger' : 'button primary'}
                  disabled={!actionable(selected)}
                  onClick={() => void confirm()}
                >
                  {fill(T.confirmVerb, { label: confirmation?.label ?? '' })}
                </button>
              </footer>
            </>
          )}
        </dialog>
      )}
    </>
  );
}

// ---- details ----

interface DetailsProps {
  item: DesktopResourceItem | null;
  state: StateLabel | null;
  resources: DesktopResources;
  availability: string;
  inactive: boolean;
  connected: boolean;
  busy: boolean;
  actionable: boolean;
  onlyCheck: boolean;
  copied: boolean;
  errorLine: preact.ComponentChildren;
  onCopy(item: DesktopResourceItem): void;
  onOpen(item: DesktopResourceItem): void;
  onCheck(): void;
  onAsk(item: DesktopResourceItem, label: string): void;
  onEdit(item: DesktopResourceItem): void;
}

function Details(p: DetailsProps) {
  const { item, state } = p;
  if (!item || !state) {
    return (
      <div class="rv-body">
        <p>{T.resourceGone}</p>
      </div>
    );
  }
  const a = item.actions;
  const url = publicResourceUrl(item.publicHost);
  const c = item.configuration;
  const origin = c ? `${c.originScheme ?? ''}://${c.originHost ?? ''}:${c.originPort ?? ''}` : '://:';
  const ready = p.availability === 'ready';
  return (
    <>
      <div class="rv-body">
        {item.description != null && <p class="rv-description">{item.description}</p>}
        <p>
          <span class={`chip chip-large tone-${state.tone}`} title={state.reason}>
            <Icon name={chipIcon(state)} size={17} />
            {state.label}
          </span>
        </p>
        {state.tone !== 'good' && <p class="rv-reason">{state.reason}</p>}
        <h2 class="rv-field-title">{T.publicAddress}</h2>
        <div class="rv-address">
          <span class="rv-address-text" title={item.publicHost}>
            {item.publicHost || T.addressNotYet}
          </span>
          <span class="copy-wrap">
            {p.copied && (
              <span class="bubble" role="status">
                {T.copied}
              </span>
            )}
            <button
              type="button"
              class="icon-button"
              aria-label={fill(T.copyAddressOf, { displayName: item.displayName })}
              title={p.copied ? undefined : ready ? T.copyAddress : T.copyLastKnown}
              disabled={!url}
              onClick={() => p.onCopy(item)}
            >
              <Icon name={p.copied ? 'check' : 'copy'} size={15} />
            </button>
          </span>
          <button
            type="button"
            class="icon-button"
            title={T.openInBrowser}
            aria-label={fill(T.openNamed, { displayName: item.displayName })}
            disabled={!state.canOpen || p.busy}
            onClick={() => p.onOpen(item)}
          >
            <Icon name="open" size={15} />
          </button>
        </div>
        <h2 class="rv-field-title">{T.localTarget}</h2>
        <p class="rv-origin">{origin}</p>
        {p.errorLine}
      </div>
      <footer class="aux-footer rv-footer">
        <span>
          {p.actionable && a.delete.allowed && (
            <button type="button" class="link-button danger-text" onClick={() => p.onAsk(item, T.delete)}>
              {T.delete}
            </button>
          )}
        </span>
        <span class="aux-footer-actions">
          {p.onlyCheck ? (
            <button
              type="button"
              class="button"
              disabled={!p.connected || p.busy || p.resources.refreshPending}
              onClick={p.onCheck}
            >
              {T.checkResult}
            </button>
          ) : (
            !p.inactive &&
            ready && (
              <>
                {item.intent === 'active' && a.pause.allowed && (
                  <button type="button" class="button" disabled={!p.actionable} onClick={() => p.onAsk(item, T.pause)}>
                    <Icon name="pause" size={15} />
                    {T.pause}
                  </button>
                )}
                {item.intent === 'paused' && a.resume.allowed && (
                  <button type="button" class="button" disabled={!p.actionable} onClick={() => p.onAsk(item, T.resume)}>
                    {T.resume}
                  </button>
                )}
                {item.intent === 'deleted' && a.restore.allowed && (
                  <button type="button" class="button" disabled={!p.actionable} onClick={() => p.onAsk(item, T.restore)}>
                    {T.restore}
                  </button>
                )}
                {(a.editMetadata.allowed || a.editRoute.allowed) && (
                  <button type="button" class="button primary" disabled={!p.actionable} onClick={() => p.onEdit(item)}>
                    {T.edit}
                  </button>
                )}
              </>
            )
          )}
        </span>
      </footer>
    </>
  );
}

// ---- editor ----

interface EditorProps {
  draft: Draft;
  form: ResourceForm;
  resources: DesktopResources;
  busy: boolean;
  submitted: string | null;
  fieldErrors: FieldErrors;
  metadataEnabled: boolean;
  routeEnabled: boolean;
  stale: boolean;
  saveBlocked: boolean;
  routeChanged: boolean;
  inactive: boolean;
  connected: boolean;
  showCheck: boolean;
  errorLine: preact.ComponentChildren;
  onField(field: keyof ResourceForm, value: string): void;
  onFocusField(id: string): void;
  onSubmit(): void;
  onCancel(): void;
  onCheck(e: Event): void;
}

function Editor(p: EditorProps) {
  const { draft, form, fieldErrors: errs } = p;
  const existing = draft.resourceId !== null;
  const suffix = addressSuffix(p.resources.items ?? []);
  const ns = p.resources.namespace;
  const accountLabel = ns?.currentLabel ?? ns?.desiredLabel ?? T.labelUnconfirmed;
  const meta = !p.busy && p.metadataEnabled;
  const route = !p.busy && p.routeEnabled;
  const notice = p.inactive
    ? T.noticeInactive
    : p.submitted
      ? T.noticeSubmitted
      : p.stale
        ? T.noticeStale
        : p.saveBlocked && !p.busy
          ? T.noticeBlocked
          : existing && p.routeChanged
            ? T.noticeRouteChanged
            : existing
              ? T.noticeExisting
              : T.noticeNew;
  const primary = p.busy
    ? T.sending
    : p.submitted
      ? T.waiting
      : existing
        ? T.saveChanges
        : T.createResource;
  const described = (field: FormField, fallback?: string) =>
    errs[field] ? `error-${field}` : fallback;
  const errorOf = (field: FormField) =>
    errs[field] ? (
      <p id={`error-${field}`} class="field-error">
        {errs[field]}
      </p>
    ) : null;
  const input = (field: keyof ResourceForm) => ({
    name: field,
    value: form[field],
    onInput: (e: Event) => p.onField(field, (e.currentTarget as HTMLInputElement).value),
    onFocus: (e: FocusEvent) => p.onFocusField((e.currentTarget as HTMLElement).id),
  });
  const originHelp =
    form.originScheme === 'https' ? T.originHelpHttps : form.originScheme === 'tcp' ? T.originHelpTcp : T.originHelpHttp;
  return (
    <form
      class="rv-form"
      noValidate
      aria-label={existing ? T.editResource : T.newResource}
      onSubmit={(e) => {
        e.preventDefault();
        p.onSubmit();
      }}
    >
      <div class="rv-form-body">
        <label class="field">
          <span class="field-label">{T.name}</span>
          <input
            id="resource-name"
            type="text"
            aria-label={T.nameAccessible}
            placeholder={T.namePlaceholder}
            required
            maxLength={120}
            disabled={!meta}
            aria-invalid={errs.displayName ? true : undefined}
            aria-describedby={described('displayName')}
            {...input('displayName')}
          />
          {errorOf('displayName')}
        </label>
        <label class="field">
          <span class="field-label">
            {T.description} <span class="muted">{T.optional}</span>
          </span>
          <textarea
            id="resource-description"
            rows={2}
            placeholder={T.descriptionPlaceholder}
            maxLength={500}
            disabled={!meta}
            aria-invalid={errs.description ? true : undefined}
            aria-describedby={described('description')}
            {...input('description')}
          />
          {errorOf('description')}
        </label>
        <label class="field">
          <span class="field-label">{T.subdomain}</span>
          <span class="label-frame">
            <input
              id="resource-label"
              type="text"
              placeholder={T.subdomainPlaceholder}
              required
              maxLength={63}
              autocapitalize="off"
              spellcheck={false}
              disabled={!route}
              aria-invalid={errs.label ? true : undefined}
              aria-describedby={described('label', suffix === null ? 'resource-domain-help' : undefined)}
              {...input('label')}
            />
            {suffix !== null && (
              <span class="label-suffix ellipsis muted" title={suffix}>
                {suffix}
              </span>
            )}
          </span>
          {errorOf('label')}
          {suffix === null && (
            <p id="resource-domain-help" class="help">
              {fill(T.domainHelp, { label: accountLabel })}
            </p>
          )}
        </label>
        <fieldset class="field-group">
          <legend>{T.localTarget}</legend>
          <div class="origin-row">
            <label class="field field-scheme">
              <span class="field-label">{T.protocol}</span>
              <select
                id="resource-scheme"
                name="originScheme"
                aria-label={T.protocolAccessible}
                disabled={!route}
                value={form.originScheme}
                onChange={(e) => p.onField('originScheme', (e.currentTarget as HTMLSelectElement).value)}
                onFocus={(e) => p.onFocusField((e.currentTarget as HTMLElement).id)}
              >
                <option value="http">{T.schemeHttp}</option>
                <option value="https">{T.typeHttps}</option>
                <option value="tcp">{T.typeTcp}</option>
              </select>
            </label>
            <label class="field field-host">
              <span class="field-label">{T.localIp}</span>
              <input
                id="resource-host"
                type="text"
                aria-label={T.localIpAccessible}
                required
                disabled={!route}
                aria-invalid={errs.originHost ? true : undefined}
                aria-describedby={described('originHost', 'resource-origin-help')}
                {...input('originHost')}
              />
              {errorOf('originHost')}
            </label>
            <label class="field field-port">
              <span class="field-label">{T.port}</span>
              <input
                id="resource-port"
                type="text"
                inputMode="numeric"
                aria-label={T.portAccessible}
                required
                maxLength={5}
                disabled={!route}
                aria-invalid={errs.originPort ? true : undefined}
                aria-describedby={described('originPort')}
                {...input('originPort')}
              />
              {errorOf('originPort')}
            </label>
          </div>
          <p id="resource-origin-help" class="help">
            {originHelp}
          </p>
        </fieldset>
        <p class="notice" role="status">
          <Icon name="info" size={14} />
          <span>{notice}</span>
        </p>
        {p.showCheck && (
          <button
            type="button"
            class="link-button"
            disabled={!p.connected || p.busy || p.resources.refreshPending}
            onClick={(e) => p.onCheck(e)}
          >
            {T.checkConnection}
          </button>
        )}
        {p.errorLine}
      </div>
      <footer class="aux-footer rv-footer">
        <button
          type="button"
          class="link-button"
          aria-label={p.submitted ? T.closeForm : T.cancelEdit}
          disabled={p.busy}
          onClick={p.onCancel}
        >
          {p.submitted ? T.close : T.cancel}
        </button>
        <button type="submit" class="button primary rv-save" disabled={p.saveBlocked}>
          {primary}
        </button>
      </footer>
    </form>
  );
}
