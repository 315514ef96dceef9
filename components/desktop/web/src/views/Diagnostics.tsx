import { useEffect, useRef, useState } from 'preact/hooks';
import { diagnosticsModel } from '../diagnostics';
import { T, fill } from '../texts';
import type { DesktopSnapshot } from '../types';
import { Icon } from './Icon';

interface Props {
  snapshot: DesktopSnapshot;
  version: string;
  onClose: () => void;
}

export function DiagnosticsView({ snapshot, version, onClose }: Props) {
  const model = diagnosticsModel(snapshot, version);
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState('');
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = () => {
    if (busy) return;
    setBusy(true);
    setFailure('');
    setCopied(false);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const write = navigator.clipboard?.writeText(model.report) ?? Promise.reject(new Error('clipboard unavailable'));
    write
      .then(
        () => {
          if (!alive.current) return;
          setCopied(true);
          timer.current = setTimeout(() => {
            timer.current = null;
            setCopied(false);
          }, 2000);
        },
        () => {
          if (alive.current) setFailure(T.copyReportFailed);
        },
      )
      .finally(() => {
        if (alive.current) setBusy(false);
      });
  };

  return (
    <section class="diag" aria-labelledby="diag-title">
      <h1 id="diag-title">{T.diagnostics}</h1>
      <p class="diag-subject">{model.subject}</p>
      {model.notice && (
        <p class="notice">
          <Icon name="warning" size={15} />
          <span>{model.notice}</span>
        </p>
      )}
      {model.sections.map((s) => (
        <section class="diag-section" key={s.title}>
          <h2>{s.title}</h2>
          <dl>
            {s.rows.map((r) => (
              <div class="diag-row" key={r.label}>
                <dt>{r.label}</dt>
                <dd>{r.value}</dd>
              </div>
            ))}
          </dl>
        </section>
      ))}
      {model.explanation && <p class="diag-explanation">{model.explanation}</p>}
      <footer class="aux-footer">
        <span class="muted">{fill(T.version, { version })}</span>
        <span class="aux-footer-actions">
          <button type="button" class="button" disabled={busy} aria-busy={busy} onClick={copy}>
            <Icon name={copied ? 'check' : 'copy'} size={15} />
            {copied ? T.copied : T.copyReport}
          </button>
          <button type="button" class="button primary" onClick={onClose}>
            {T.close}
          </button>
        </span>
      </footer>
      <div class="feedback ellipsis">
        {failure ? (
          <span role="alert" title={failure}>
            {failure}
          </span>
        ) : copied ? (
          <span role="status">{T.reportCopied}</span>
        ) : null}
      </div>
    </section>
  );
}

export function AboutView({ snapshot, version, onClose }: Props) {
  const connected = snapshot.availability === 'connected';
  return (
    <section class="about" aria-label={T.about}>
      <h1>{T.product}</h1>
      <p class="muted">{fill(T.version, { version })}</p>
      <section class="about-section">
        <h2>{T.interfaceUpdate}</h2>
        {!connected ? (
          <p>{T.updateUnknown}</p>
        ) : snapshot.desktopUpdateAvailable ? (
          <>
            <p>{T.updateReady}</p>
            <p class="muted">{T.updateReadyDetail}</p>
          </>
        ) : (
          <p>{T.updateNone}</p>
        )}
      </section>
      <footer class="aux-footer aux-footer-end">
        <button type="button" class="button primary" onClick={onClose}>
          {T.close}
        </button>
      </footer>
    </section>
  );
}
