// The shell's actions: exit, open in the app or the browser, and the theme toggle's save.
import { COMMANDS } from '../bridge.js';

/**
 * The rail's exit: ask first when models are busy and the settings say so; then `exit_app`, or
 * in a browser unload every model and close the tab.
 * @param {object} deps
 * @param {any} deps.settings
 * @param {any} deps.status
 * @param {(command: string, args?: object) => Promise<any>} deps.invoke
 * @param {() => Promise<unknown>} deps.unloadAll
 * @param {(text: string) => boolean} deps.confirm
 * @param {() => void} deps.closeWindow
 * @param {string} deps.confirmText
 * @returns {Promise<'cancelled' | 'exited' | 'closed' | 'failed'>}
 */
export async function runExit({ settings, status, invoke, unloadAll, confirm, closeWindow, confirmText }) {
  if (settings?.exit?.confirm_if_busy === true && status?.activity?.any_processing === true) {
    if (!confirm(confirmText)) return 'cancelled';
  }
  try {
    await invoke(COMMANDS.exitApp);
    return 'exited';
  } catch {
    // Not in the application (a browser): unload, then close the tab.
  }
  try {
    await unloadAll();
  } catch {
    return 'failed';
  }
  closeWindow();
  return 'closed';
}

/**
 * Open in App / Open in Browser: the shell's command, else the page's origin in a new tab.
 * @param {string} command  `COMMANDS.openInApp` or `COMMANDS.openInBrowser`
 * @param {(command: string, args?: object) => Promise<any>} invoke
 * @param {(url: string) => void} openTab
 * @param {string} origin
 */
export async function openElsewhere(command, invoke, openTab, origin) {
  try {
    await invoke(command);
  } catch {
    openTab(origin);
  }
}

/**
 * The theme toggle's save. It starts from the server's current record rather than the page's
 * copy, so that what the server changed meanwhile (window size, launch memory, discovered
 * addresses) is not written back over; only `theme` differs from what the server holds.
 * @param {string} theme
 * @param {object} api
 * @param {() => Promise<any>} api.settings  GET /api/settings
 * @param {(record: any) => Promise<any>} api.saveSettings  PUT /api/settings: the saved record
 * @returns {Promise<any>} the saved record
 */
export async function saveTheme(theme, { settings, saveSettings }) {
  const current = await settings();
  return saveSettings({ ...current, theme });
}
