// The dashboard's update module: the offer on hand, the progress of an install in this page,
// the check (which also reads the release description's "mandatory" flag), the install with its
// progress mapping, the startup update step and the restart. The splash page, the boot
// sequence, the shell's update notice, the tray menu and the settings page all use it.
//
// The platform calls (application version, the updater's check and download-and-install, the
// process restart, `direct_distribution`) go through a small platform object so that tests can
// drive the whole module with a scripted one: `createUpdateModule(platform)`. The page's own
// instance, wired to the shell's bridge, is exported at the bottom.
import { writable } from 'svelte/store';
import * as bridge from './bridge.js';
import * as stores from './stores.js';

/** The update host, a build-time value shared with the shell's updater endpoint; empty: none. */
export const UPDATE_HOST = typeof __UPDATE_HOST__ === 'string' ? __UPDATE_HOST__ : '';

/** Where the release description lives on the update host. */
export const RELEASE_PATH = '/lumivane/releases/latest.json';

/** Words that mark a failed check as "the update service is not set up or not reachable". */
export const UNAVAILABLE_WORDS = [
  'pubkey',
  'endpoint',
  'replace_with',
  'release json',
  'valid release',
  '404',
  'failed to fetch',
  'network',
  'could not fetch'
];

/** Longest release-notes text the update notice shows before cutting it. */
export const NOTES_LIMIT = 140;

/**
 * @typedef {{ status: 'available', currentVersion: string, version: string, notes: string,
 *             mandatory: boolean }} PendingUpdate
 * @typedef {{ phase: 'downloading' | 'installing' | 'relaunching', percent: number }} InstallProgress
 * @typedef {PendingUpdate
 *   | { status: 'up-to-date' | 'unavailable', currentVersion: string }
 *   | { status: 'error', currentVersion: string, message: string }} CheckResult
 * @typedef {{ event: string, data?: { contentLength?: number | null, chunkLength?: number } }} DownloadEvent
 * @typedef {object} UpdatePlatform
 * @property {() => Promise<string>} appVersion
 * @property {() => Promise<unknown>} directDistribution
 * @property {() => Promise<any>} check  the updater's check: null/undefined or an update
 * @property {(onEvent: (e: DownloadEvent) => void) => Promise<unknown>} downloadAndInstall
 * @property {() => Promise<unknown>} restart
 * @property {(url: string, init: RequestInit) => Promise<Response>} fetch
 * @property {string} [updateHost]
 */

/** The message of a thrown value: an error's message, else its text. */
export function failureMessage(/** @type {unknown} */ e) {
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (/** @type {any} */ (e).message) === 'string') {
    return /** @type {any} */ (e).message;
  }
  return String(e);
}

/** True when a failed check's message says the update service is missing or unreachable. */
export function isUnavailableMessage(/** @type {string} */ message) {
  const lower = message.toLowerCase();
  return UNAVAILABLE_WORDS.some((word) => lower.includes(word));
}

/** Release notes as the update notice shows them: trimmed, cut to 140 characters plus "…". */
export function shortenNotes(/** @type {string | null | undefined} */ notes) {
  const text = (notes ?? '').trim();
  const chars = Array.from(text);
  if (chars.length <= NOTES_LIMIT) return text;
  return chars.slice(0, NOTES_LIMIT).join('').trimEnd() + '…';
}

/** The release description's address on a host, or null when there is no host. */
export function releaseUrl(/** @type {string} */ host) {
  return host ? `https://${host}${RELEASE_PATH}` : null;
}

// The updater answers no update as null/undefined, or an update object that may say it is not
// available.
function isAvailable(/** @type {any} */ update) {
  return update != null && typeof update === 'object' && update.available !== false;
}

function asError(/** @type {unknown} */ e) {
  return e instanceof Error ? e : new Error(failureMessage(e));
}

/**
 * Builds an update module over a platform: its two stores and its operations.
 * @param {UpdatePlatform} platform
 * @param {{ pendingUpdateStore: import('svelte/store').Writable<PendingUpdate | null>,
 *           updateInstallStore: import('svelte/store').Writable<InstallProgress | null> }} [stores]
 */
export function createUpdateModule(
  platform,
  stores = { pendingUpdateStore: writable(null), updateInstallStore: writable(null) }
) {
  const { pendingUpdateStore, updateInstallStore } = stores;

  /** @type {Promise<boolean> | null} */
  let direct = null;

  /** Whether this build updates itself; asked once per page, shared while pending. */
  function isDirectDistribution() {
    direct ??= Promise.resolve()
      .then(() => platform.directDistribution())
      .then(
        (answer) => answer === true,
        () => false
      );
    return direct;
  }

  /** Whether the release description marks the update as mandatory (exactly `true`). */
  async function fetchReleaseMandatory() {
    const url = releaseUrl(platform.updateHost ?? UPDATE_HOST);
    if (!url) return false;
    try {
      const response = await platform.fetch(url, { cache: 'no-store' });
      if (!response.ok) return false;
      const body = JSON.parse(await response.text());
      return body !== null && typeof body === 'object' && body.mandatory === true;
    } catch {
      return false;
    }
  }

  /** @returns {Promise<CheckResult>} */
  async function checkForUpdate() {
    const currentVersion = await platform.appVersion();
    if (!(await isDirectDistribution())) return { status: 'unavailable', currentVersion };
    try {
      const update = await platform.check();
      if (!isAvailable(update)) {
        pendingUpdateStore.set(null);
        return { status: 'up-to-date', currentVersion };
      }
      const mandatory = await fetchReleaseMandatory();
      /** @type {PendingUpdate} */
      const result = {
        status: 'available',
        currentVersion,
        version: String(update.version ?? ''),
        notes: typeof update.body === 'string' ? update.body.trim() : '',
        mandatory
      };
      pendingUpdateStore.set(result);
      return result;
    } catch (e) {
      const message = failureMessage(e);
      if (isUnavailableMessage(message)) return { status: 'unavailable', currentVersion };
      return { status: 'error', currentVersion, message };
    }
  }

  /** Asks the process plugin to restart the application. */
  function relaunchApp() {
    return platform.restart();
  }

  /**
   * Downloads and installs the pending release, then restarts. True once the restart has been
   * asked for; false, at once, when there is nothing to install.
   * @param {(percent: number) => void} [onProgress]
   */
  async function installUpdate(onProgress) {
    if (!(await isDirectDistribution())) return false;
    const update = await platform.check();
    if (!isAvailable(update)) return false;

    const report = (/** @type {InstallProgress} */ progress) => {
      updateInstallStore.set(progress);
      onProgress?.(progress.percent);
    };
    updateInstallStore.set({ phase: 'downloading', percent: -1 });
    let total = 0;
    let received = 0;
    try {
      await platform.downloadAndInstall((message) => {
        const data = message?.data ?? {};
        if (message?.event === 'Started') {
          const length = Number(data.contentLength);
          total = Number.isFinite(length) && length > 0 ? length : 0;
          received = 0;
          report({ phase: 'downloading', percent: total > 0 ? 0 : -1 });
        } else if (message?.event === 'Progress') {
          const chunk = Number(data.chunkLength);
          if (Number.isFinite(chunk) && chunk > 0) received += chunk;
          report({ phase: 'downloading', percent: total > 0 ? Math.min(100, (received / total) * 100) : -1 });
        } else if (message?.event === 'Finished') {
          report({ phase: 'installing', percent: 100 });
        }
      });
      updateInstallStore.set({ phase: 'relaunching', percent: 100 });
      await relaunchApp();
      return true;
    } catch (e) {
      updateInstallStore.set(null);
      throw asError(e);
    }
  }

  /**
   * The startup update step: installs a mandatory update before the dashboard shows.
   * @param {(percent: number) => void} [onProgress]
   * @returns {Promise<'continue' | 'relaunching'>}
   */
  async function runStartupUpdate(onProgress) {
    const result = await checkForUpdate();
    if (result.status !== 'available' || !result.mandatory) return 'continue';
    return (await installUpdate(onProgress)) ? 'relaunching' : 'continue';
  }

  /** Drops the offer on hand. */
  function dismissUpdate() {
    pendingUpdateStore.set(null);
  }

  return {
    pendingUpdateStore,
    updateInstallStore,
    isDirectDistribution,
    checkForUpdate,
    fetchReleaseMandatory,
    installUpdate,
    runStartupUpdate,
    dismissUpdate,
    relaunchApp
  };
}

// ---- The page's own update module, over the shell's bridge ----

const page = createUpdateModule(
  {
    appVersion: () => bridge.appVersion(),
    directDistribution: () => bridge.invoke(bridge.COMMANDS.directDistribution),
    check: () => bridge.updaterCheck(),
    downloadAndInstall: (onEvent) => bridge.updaterDownloadAndInstall(onEvent),
    restart: () => bridge.restartApp(),
    fetch: (url, init) => fetch(url, init)
  },
  { pendingUpdateStore: stores.pendingUpdateStore, updateInstallStore: stores.updateInstallStore }
);

export const {
  pendingUpdateStore,
  updateInstallStore,
  isDirectDistribution,
  checkForUpdate,
  fetchReleaseMandatory,
  installUpdate,
  runStartupUpdate,
  dismissUpdate,
  relaunchApp
} = page;
