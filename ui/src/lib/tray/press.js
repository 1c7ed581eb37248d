// Presses in the small tray window act when the mouse button goes down (before the press can move
// focus or the window can lose it), with the default prevented. The keyboard still works: Enter
// and Space on a button give a click without a mouse press (its `detail` is 0), which runs the
// same action; the click that follows a mouse press does nothing more.

/**
 * The handlers of a button that acts on mouse-down and on the keyboard.
 * @param {() => void} action
 * @returns {{ onmousedown: (e: MouseEvent) => void, onclick: (e: MouseEvent) => void }}
 */
export function pressHandlers(action) {
  return {
    onmousedown(event) {
      if (event.button !== 0) return;
      event.preventDefault();
      action();
    },
    onclick(event) {
      event.preventDefault();
      if (event.detail === 0) action();
    }
  };
}

/** The most the tray window may grow to: the screen's available height less a margin. */
export const SCREEN_MARGIN = 24;

/**
 * The window height that fits the content, or null when the window is already within a pixel of
 * it (so that setting the size cannot make the observer fire again and again).
 * @param {number} contentHeight  the page's scroll height
 * @param {number} availableHeight  the screen's available height
 * @param {number} innerHeight  the window's inner height now
 * @returns {number | null}
 */
export function fittedHeight(contentHeight, availableHeight, innerHeight) {
  const target = Math.min(Math.ceil(contentHeight), availableHeight - SCREEN_MARGIN);
  return Math.abs(target - innerHeight) >= 1 ? target : null;
}
