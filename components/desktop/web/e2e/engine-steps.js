// The steps of one engine fixture, run inside the page by both the Chromium
// run and the desktop app's own engine, so that both see the same input:
// ["fill", selector, text] types a value as an input event does,
// ["click", selector] clicks. Evaluates to a function of the step list.
// Each step waits for the page's rendering of the one before.
async (steps) => {
  for (const [kind, selector, text] of steps) {
    const el = document.querySelector(selector);
    if (!el) throw new Error(`no element ${selector}`);
    if (kind === 'fill') {
      el.focus();
      el.value = text;
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
    } else if (kind === 'click') {
      el.click();
    } else {
      throw new Error(`unknown step ${kind}`);
    }
    await new Promise((r) => setTimeout(r, 0));
  }
  return true;
}
