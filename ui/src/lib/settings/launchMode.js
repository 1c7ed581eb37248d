// The launch mode: the one choice the pages show for `launch.open_app` and `launch.open_browser`.

/** @typedef {'app' | 'browser' | 'both' | 'tray'} LaunchMode */

/** The modes in the order the pages list them, with their label keys. */
export const LAUNCH_MODES = /** @type {{ value: LaunchMode, key: string }[]} */ ([
  { value: 'app', key: 'launchApp' },
  { value: 'browser', key: 'launchBrowser' },
  { value: 'both', key: 'launchBoth' },
  { value: 'tray', key: 'launchTray' }
]);

/**
 * The mode of a record's launch settings: both flags "both", one of them its own mode, neither
 * "tray".
 * @param {{ open_app?: boolean, open_browser?: boolean } | null | undefined} launch
 * @returns {LaunchMode}
 */
export function launchModeOf(launch) {
  const app = launch?.open_app === true;
  const browser = launch?.open_browser === true;
  if (app && browser) return 'both';
  if (app) return 'app';
  if (browser) return 'browser';
  return 'tray';
}

/**
 * The two flags a mode stands for.
 * @param {LaunchMode | string} mode
 */
export function launchFlags(mode) {
  return { open_app: mode === 'app' || mode === 'both', open_browser: mode === 'browser' || mode === 'both' };
}

/**
 * Writes a mode into a record's `launch` (created when missing), keeping `remember_last`.
 * @param {any} record
 * @param {LaunchMode | string} mode
 */
export function writeLaunchMode(record, mode) {
  const flags = launchFlags(mode);
  if (!record.launch || typeof record.launch !== 'object') record.launch = { remember_last: true };
  if (record.launch.open_app !== flags.open_app) record.launch.open_app = flags.open_app;
  if (record.launch.open_browser !== flags.open_browser) record.launch.open_browser = flags.open_browser;
}

/** The language picker's options: each locale in its own language. */
export const LOCALE_OPTIONS = [
  { value: 'en', label: 'English' },
  { value: 'tr', label: 'Türkçe' }
];
