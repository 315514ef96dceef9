import type { JSX } from 'preact';
import type { IconName } from '../presentation';

const PATHS: Record<IconName, JSX.Element> = {
  copy: (
    <>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M5 15V6a2 2 0 0 1 2-2h8" />
    </>
  ),
  open: (
    <>
      <path d="M13 5h6v6" />
      <path d="M19 5l-8 8" />
      <path d="M17 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V9a2 2 0 0 1 2-2h4" />
    </>
  ),
  chevron: <path d="M6 9l6 6 6-6" />,
  refresh: (
    <>
      <path d="M20 11a8 8 0 0 0-14.5-4.5L4 8" />
      <path d="M4 4v4h4" />
      <path d="M4 13a8 8 0 0 0 14.5 4.5L20 16" />
      <path d="M20 20v-4h-4" />
    </>
  ),
  plus: <path d="M12 5v14M5 12h14" />,
  more: (
    <>
      <circle cx="5" cy="12" r="1" />
      <circle cx="12" cy="12" r="1" />
      <circle cx="19" cy="12" r="1" />
    </>
  ),
  close: <path d="M6 6l12 12M18 6L6 18" />,
  pause: <path d="M9 5v14M15 5v14" />,
  suspended: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M6 6l12 12" />
    </>
  ),
  clock: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 7v5l3 2" />
    </>
  ),
  working: <path class="icon-spin" d="M12 3.5a8.5 8.5 0 1 1-8.5 8.5" />,
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />
      <circle cx="12" cy="12" r="6.5" />
    </>
  ),
  info: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 11v5M12 8h.01" />
    </>
  ),
  diagnostics: <path d="M3 12h4l2-5 4 10 2-5h6" />,
  check: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M8.5 12.2l2.4 2.4 4.6-4.8" />
    </>
  ),
  warning: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M12 7.5v5.5M12 16.5h.01" />
    </>
  ),
  unknown: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M9.6 9.5a2.5 2.5 0 1 1 3.4 2.3c-.6.3-1 .8-1 1.5v.4M12 16.5h.01" />
    </>
  ),
};

export function Icon({ name, size = 17 }: { name: IconName | string; size?: number }) {
  const key = (name in PATHS ? name : 'unknown') as IconName;
  return (
    <svg
      class={`icon icon-${key}`}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.7"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {PATHS[key]}
    </svg>
  );
}

const WORDMARK_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="126" height="28" viewBox="0 0 126 28">' +
  '<rect x="1" y="3" width="22" height="22" rx="6" fill="#1f5f8b"/>' +
  '<path d="M7 8h5a6 6 0 0 1 0 12H7z" fill="none" stroke="#fff" stroke-width="2.4" stroke-linejoin="round"/>' +
  '<text x="30" y="21" font-family="DejaVu Sans, Segoe UI, sans-serif" font-size="19" font-weight="700" fill="#1d2b36">Dralvex</text>' +
  '</svg>';
const WORDMARK_SRC = `data:image/svg+xml,${encodeURIComponent(WORDMARK_SVG)}`;

/** The Dralvex wordmark, drawn by the project. */
export function Wordmark({ alt }: { alt: string }) {
  return <img class="wordmark" src={WORDMARK_SRC} alt={alt} width={126} height={28} draggable={false} />;
}
