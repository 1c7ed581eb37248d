// The values the dashboard remembers in the browser's localStorage. Storage may be missing or
// refuse (private windows, quotas): reads then give null and writes are dropped.

export const LAST_PROVIDER_KEY = 'lumivane:lastProvider';
export const DEV_LOGS_HEIGHT_KEY = 'lumivane.devLogsHeight';
export const SEARCH_SIDEBAR_PINNED_KEY = 'lumivane-search-sidebar-pinned';
export const SEARCH_SIDEBAR_WIDTH_KEY = 'lumivane-search-sidebar-width';

/** A localStorage value, or null when absent or when storage fails. @param {string} key */
export function readStorage(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a localStorage value; a failing storage is ignored. @param {string} key @param {string} value */
export function writeStorage(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Remembered values are a convenience.
  }
}
