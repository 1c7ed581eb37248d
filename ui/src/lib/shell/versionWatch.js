// The build check of the router beyond its hourly poll: the page asks for /_app/version.json again
// whenever its window becomes visible or regains focus, so a page left open across an update
// learns of the new build when the user comes back to it.

/**
 * Runs `check` on every focus of the window and every change of the document to visible; returns
 * the means to stop. A failing check is ignored (the next one tries again).
 * @param {() => Promise<unknown>} check  the router's version check
 * @param {{ win?: Window, doc?: Document }} [targets]
 * @returns {() => void}
 */
export function watchVersionOnReturn(check, { win = window, doc = document } = {}) {
  const run = () => {
    check().catch(() => {});
  };
  const onVisibility = () => {
    if (doc.visibilityState === 'visible') run();
  };
  win.addEventListener('focus', run);
  doc.addEventListener('visibilitychange', onVisibility);
  return () => {
    win.removeEventListener('focus', run);
    doc.removeEventListener('visibilitychange', onVisibility);
  };
}
