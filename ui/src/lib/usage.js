// Usage reports to the local server: a screen report per page path and activity reports on
// pointer and key presses, at most one per 30 s (the first one at once).
import { postUsageReport } from './api.js';

export const ACTIVITY_INTERVAL_MS = 30_000;

/**
 * A gate that lets one activity report through per interval; the last sending time is kept for
 * the gate's life (the page's).
 * @param {() => void} send
 * @param {() => number} [now]
 */
export function createActivityReporter(send, now = () => Date.now()) {
  /** @type {number | null} */
  let lastSent = null;
  return () => {
    const t = now();
    if (lastSent !== null && t - lastSent < ACTIVITY_INTERVAL_MS) return;
    lastSent = t;
    send();
  };
}

const reportActivity = createActivityReporter(() => {
  postUsageReport('/api/telemetry/activity', {});
});

/** Registers the passive pointer-down and key-down listeners; returns the means to remove them. */
export function installActivityReports() {
  const options = { passive: true, capture: true };
  window.addEventListener('pointerdown', reportActivity, options);
  window.addEventListener('keydown', reportActivity, options);
  return () => {
    window.removeEventListener('pointerdown', reportActivity, options);
    window.removeEventListener('keydown', reportActivity, options);
  };
}

/**
 * Reports the page shown: its path (without query) and the display's size.
 * @param {string} path
 */
export function sendScreenReport(path) {
  return postUsageReport('/api/telemetry/screen', {
    path,
    width: Math.round(window.screen?.width ?? 0),
    height: Math.round(window.screen?.height ?? 0)
  });
}
