// The words a person sees on the page, the same way in every engine: the text
// of every rendered text node outside <option>, white space collapsed.
// (innerText differs between engines in its blank lines and options.)
() => {
  const words = [];
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('option, script, style')) continue;
    if (parent.getClientRects().length === 0 || getComputedStyle(parent).visibility === 'hidden') continue;
    words.push(...node.textContent.split(/\s+/).filter(Boolean));
  }
  return words.join(' ');
}
