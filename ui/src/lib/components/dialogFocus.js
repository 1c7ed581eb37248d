// Keyboard focus of modal dialogs: it moves into the dialog when it opens, Tab and Shift+Tab go
// round inside it while it is open, and it goes back to the element that opened it when it closes.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]'
].join(',');

/** Open dialogs, newest last: only the newest one keeps Tab inside. @type {HTMLElement[]} */
const open = [];

/**
 * The element that last took focus. A dialog that opens when an action ends (a failed load, say)
 * may find focus on the body: the button that started the action lost it when it was disabled
 * while the action ran. That button is still the one to go back to.
 * @type {HTMLElement | null}
 */
let lastFocused = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => (lastFocused = /** @type {HTMLElement} */ (e.target)), true);
}

/**
 * The elements inside `root` that Tab reaches, in document order (hidden ones left out).
 * @param {HTMLElement} root
 * @returns {HTMLElement[]}
 */
export function tabbableIn(root) {
  return [.../** @type {NodeListOf<HTMLElement>} */ (root.querySelectorAll(FOCUSABLE))].filter(
    (el) => el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0
  );
}

/**
 * Moves focus into `root`: the element marked `data-autofocus` (or, when that is a container, the
 * first tabbable element in it), else the first tabbable element, else `root` itself.
 * @param {HTMLElement} root
 */
function focusInto(root) {
  const marked = /** @type {HTMLElement | null} */ (root.querySelector('[data-autofocus]'));
  const inMarked = marked ? (marked.matches(FOCUSABLE) ? marked : tabbableIn(marked)[0]) : undefined;
  const target = inMarked ?? tabbableIn(root)[0] ?? root;
  target.focus();
}

/**
 * Keeps Tab and Shift+Tab inside the newest open dialog: from its last tabbable element Tab goes
 * to the first, from its first (or from the dialog box itself, or from outside it) Shift+Tab goes
 * to the last.
 * @param {KeyboardEvent} event
 */
function onTab(event) {
  const root = open.at(-1);
  if (!root || event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const items = tabbableIn(root);
  if (items.length === 0) {
    event.preventDefault();
    root.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const current = /** @type {HTMLElement | null} */ (document.activeElement);
  const inside = current !== null && current !== root && root.contains(current);
  if (event.shiftKey && (!inside || current === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || current === last)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Svelte action for the box of a modal dialog (give it `tabindex="-1"`, so a click on its plain
 * parts keeps focus in it). Pass a value that names the dialog's current content (a step, say):
 * when it changes, focus moves in again, as the element that had it may be gone.
 * @param {HTMLElement} node
 * @param {unknown} [content]
 */
export function dialogFocus(node, content) {
  const active = /** @type {HTMLElement | null} */ (document.activeElement);
  const opener = active && active !== document.body ? active : lastFocused;
  open.push(node);
  if (open.length === 1) document.addEventListener('keydown', onTab, true);
  focusInto(node);

  return {
    /** @param {unknown} next */
    update(next) {
      if (next === content) return;
      content = next;
      queueMicrotask(() => {
        if (node.isConnected) focusInto(node);
      });
    },
    destroy() {
      open.splice(open.indexOf(node), 1);
      if (open.length === 0) document.removeEventListener('keydown', onTab, true);
      // Focus goes back only when it would otherwise be lost: still in the closing dialog, or
      // on the page's body.
      const current = document.activeElement;
      const lost = current === null || current === document.body || node.contains(current);
      if (lost && opener && opener.isConnected && !node.contains(opener)) opener.focus();
    }
  };
}
