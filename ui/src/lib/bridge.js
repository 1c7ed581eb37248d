// The page bridge: the only code of the dashboard that talks to the desktop shell.
//
// In the application's own windows the shell installs one global entry point (its name is in
// shell-names.json, like the names of the commands it answers) with `invoke(command, args) ->
// Promise` (rejecting with the error text) and `listen(event, handler) -> Promise<unlisten>`. In a plain browser it is absent. Browser tests
// install a scripted stand-in under the same name (ui/tests/e2e/harness/fake-bridge.js).
import names from './shell-names.json';

export const BRIDGE_ENTRY_POINT = names.bridgeEntryPoint;
export const DRAG_REGION_ATTRIBUTE = names.dragRegionAttribute;
/** The scheme and host the shell serves its own pages from (the splash window's page). */
export const WEBVIEW_SCHEME = names.webviewScheme;
export const WEBVIEW_HOST = names.webviewHost;
/** The application's own host names, equal to the server's. */
export const PUBLIC_HOSTNAME = names.publicHostname;
export const LOCAL_HOSTNAME = names.localHostname;
/** Hosts from which a page may take its own origin as the API base. */
export const LOOPBACK_HOSTS = Object.freeze(['127.0.0.1', 'localhost', LOCAL_HOSTNAME, PUBLIC_HOSTNAME]);
/** The shell commands the dashboard calls, by the dashboard's name for each; the one list. */
export const COMMANDS = Object.freeze(names.commands);

/** @typedef {{ invoke: (command: string, args?: object) => Promise<any>, listen: (event: string, handler: (payload: any) => void) => Promise<() => void> }} Bridge */

/** The shell's entry point, or null outside the application's windows. @returns {Bridge | null} */
export function getBridge() {
  if (typeof window === 'undefined') return null;
  const bridge = /** @type {any} */ (window)[BRIDGE_ENTRY_POINT];
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/** Which backing answers: "desktop" (the shell, or the tests' stand-in) or "browser" (none). */
export function bridgeBacking() {
  const bridge = /** @type {any} */ (getBridge());
  if (!bridge) return 'browser';
  return bridge.isFake ? 'fake' : 'desktop';
}

export function hasBridge() {
  return getBridge() !== null;
}

/** @param {unknown} e */
function asError(e) {
  if (e instanceof Error) return e;
  return new Error(typeof e === 'string' ? e : JSON.stringify(e));
}

/**
 * Calls a shell command ("get_api_base", "plugin:window|inner_size", ...). Fails with an Error
 * whose message is the shell's error text, or "Page bridge unavailable" in a plain browser.
 * @param {string} command
 * @param {Record<string, unknown>} [args]
 */
export async function invoke(command, args = {}) {
  const bridge = getBridge();
  if (!bridge) throw new Error('Page bridge unavailable');
  try {
    return await bridge.invoke(command, args);
  } catch (e) {
    throw asError(e);
  }
}

/**
 * Listens for a shell event; resolves to the function that stops listening. In a plain browser
 * nothing is ever delivered and the returned function does nothing.
 * @param {string} event
 * @param {(payload: any) => void} handler
 * @returns {Promise<() => void>}
 */
export async function listen(event, handler) {
  const bridge = getBridge();
  if (!bridge) return () => {};
  const unlisten = await bridge.listen(event, handler);
  return typeof unlisten === 'function' ? unlisten : () => {};
}

// ---- Window kinds ----

export const WINDOW_KIND_SPLASH = 'splash';
export const WINDOW_KIND_TRAY_MENU = 'tray-menu';
export const WINDOW_KIND_DESKTOP = 'desktop';
export const WINDOW_KIND_BROWSER = 'browser';

/**
 * The kind of window a page is in, from its path and whether the bridge is present.
 * @param {string} pathname
 * @param {boolean} bridgePresent
 * @returns {'splash' | 'tray-menu' | 'desktop' | 'browser'}
 */
export function detectWindowKind(pathname, bridgePresent) {
  if (pathname.startsWith('/splash')) return WINDOW_KIND_SPLASH;
  if (pathname === '/tray-menu' || pathname.endsWith('/tray-menu.html')) return WINDOW_KIND_TRAY_MENU;
  return bridgePresent ? WINDOW_KIND_DESKTOP : WINDOW_KIND_BROWSER;
}

/** @type {ReturnType<typeof detectWindowKind> | null} */
let pageWindowKind = null;

/** The page's window kind, decided at the first call and kept for the life of the page. */
export function windowKind() {
  if (pageWindowKind === null) {
    const pathname = typeof location === 'undefined' ? '/' : location.pathname;
    pageWindowKind = detectWindowKind(pathname, hasBridge());
  }
  return pageWindowKind;
}

/** The desktop main window: a desktop page that is neither the splash nor the tray menu. */
export function isMainWindow() {
  return windowKind() === WINDOW_KIND_DESKTOP;
}

export function isDesktopWindow() {
  return hasBridge();
}

/** Forgets the decided window kind (tests only). */
export function resetWindowKindForTests() {
  pageWindowKind = null;
}

/**
 * Whether a location is the shell's own origin (where the splash page comes from).
 * @param {{ protocol: string, hostname: string }} loc
 */
export function isWebviewOrigin(loc) {
  return loc.protocol === `${WEBVIEW_SCHEME}:` && loc.hostname === WEBVIEW_HOST;
}

// ---- Platform calls of the current window and the application ----

/** The application's version text, such as "0.1.61". */
export function appVersion() {
  return invoke(COMMANDS.appVersion);
}

/** The window's inner size in physical pixels: { width, height }. */
export function windowInnerSize() {
  return invoke(COMMANDS.windowInnerSize);
}

/** @returns {Promise<number>} */
export function windowScaleFactor() {
  return invoke(COMMANDS.windowScaleFactor);
}

/** @returns {Promise<boolean>} */
export function windowIsMaximized() {
  return invoke(COMMANDS.windowIsMaximized);
}

/**
 * Sets the window's size in logical pixels.
 * @param {number} width
 * @param {number} height
 */
export function windowSetSize(width, height) {
  return invoke(COMMANDS.windowSetSize, { width, height });
}

/** The updater's check: null, or an update with `version`, `currentVersion`, `body`, ... */
export function updaterCheck() {
  return invoke(COMMANDS.updaterCheck);
}

/**
 * Downloads and installs the update found by the check. `onEvent` receives the progress
 * messages: { event: "Started", data: { contentLength } }, { event: "Progress", data:
 * { chunkLength } }, { event: "Finished" }.
 * @param {(message: { event: string, data?: any }) => void} [onEvent]
 */
export function updaterDownloadAndInstall(onEvent) {
  return invoke(COMMANDS.updaterDownloadAndInstall, { onEvent: onEvent ?? (() => {}) });
}

/** Restarts the application (the process plugin). */
export function restartApp() {
  return invoke(COMMANDS.processRestart);
}
