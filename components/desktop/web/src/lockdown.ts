// Keeps the page from behaving like a browser: no dragging of images or links,
// and nothing dropped anywhere but text into an editable field.

const NOT_TEXT_INPUTS = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file']);

export function isEditableTextField(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly;
  if (el instanceof HTMLInputElement) return !NOT_TEXT_INPUTS.has(el.type) && !el.disabled && !el.readOnly;
  return el.isContentEditable;
}

function carriesFiles(e: DragEvent): boolean {
  const types = e.dataTransfer?.types;
  return !!types && Array.from(types).includes('Files');
}

export function installDragLockdown(doc: Document = document): void {
  doc.addEventListener('dragstart', (e) => {
    const t = e.target;
    if (t instanceof Element && t.closest('img, a')) e.preventDefault();
  });
  const guard = (e: DragEvent) => {
    if (!isEditableTextField(e.target) || carriesFiles(e)) {
      e.preventDefault();
      if (e.dataTransfer && e.type === 'dragover') e.dataTransfer.dropEffect = 'none';
    }
  };
  doc.addEventListener('dragover', guard);
  doc.addEventListener('drop', guard);
}

/** Drops the focus of a control the pointer just activated, so no focus ring shows. */
export function blurPointerFocus(doc: Document = document): void {
  const el = doc.activeElement;
  if (!(el instanceof HTMLElement)) return;
  const role = el.getAttribute('role');
  if (
    el instanceof HTMLButtonElement ||
    el.tagName === 'SUMMARY' ||
    (el instanceof HTMLAnchorElement && el.hasAttribute('href')) ||
    role === 'button' ||
    role === 'menuitem' ||
    role === 'tab'
  ) {
    el.blur();
  }
}
