// The shell's actions: exit, open in the app or the browser, and the theme toggle's save.
import { COMMANDS } from '../bridge.js';

/**
 * The rail's exit. In the application: ask first when models are busy and the settings say so,
 * then `exit_app`. In a browser there is no application to end: always ask whether to unload
 * every model, then unload them, say what was done and ask the tab to close (browsers refuse
 * that for a tab no script opened). A shell whose `exit_app` fails unloads the same way.
 * @param {object} deps
 * @param {boolean} deps.browser  the page is a plain browser tab (no page bridge)
 * @param {any} deps.settings
 * @param {any} deps.status
 * @param {(command: string, args?: object) => Promise<any>} deps.invoke
 * @param {() => Promise<unknown>} deps.unloadAll
 * @param {(text: string) => boolean} deps.confirm
 * @param {() => void} deps.closeWindow
 * @param {{ busy: string, unload: string }} deps.questions  the busy question, the browser's question
 * @param {{ unloaded: () => void, failed: (message: string) => void }} deps.notify
 * @returns {Promise<'cancelled' | 'exited' | 'closed' | 'failed'>}
 */
export async function runExit({ browser, settings, status, invoke, unloadAll, confirm, closeWindow, questions, notify }) {
  if (browser) {
    if (!confirm(questions.unload)) return 'cancelled';
    return unloadEverything(unloadAll, closeWindow, notify);
  }
  if (settings?.exit?.confirm_if_busy === true && status?.activity?.any_processing === true) {
    if (!confirm(questions.busy)) return 'cancelled';
  }
  try {
    await invoke(COMMANDS.exitApp);
    return 'exited';
  } catch {
    return unloadEverything(unloadAll, closeWindow, notify);
  }
}

/**
 * @param {() => Promise<unknown>} unloadAll
 * @param {() => void} closeWindow
 * @param {{ unloaded: () => void, failed: (message: string) => void }} notify
 * @returns {Promise<'closed' | 'failed'>}
 */
async function unloadEverything(unloadAll, closeWindow, notify) {
  try {
    await unloadAll();
  } catch (e) {
    notify.failed(e instanceof Error ? e.message : String(e));
    return 'failed';
  }
  notify.unloaded();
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
