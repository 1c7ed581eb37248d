// Rows and list entries that act as buttons answer Enter and Space like one.

/**
 * Runs the action for Enter or Space pressed on the element itself; keys meant for a control
 * inside it (a copy button, a link) are left alone.
 * @param {KeyboardEvent} e @param {() => void} action
 */
export function activateOnKey(e, action) {
  if (e.target !== e.currentTarget) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    action();
  }
}
