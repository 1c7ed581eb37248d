// The splash window's start-up flow: follow the shell's boot stages until the server answers its
// health route (step 1), check for an update and install a mandatory one or offer an optional
// one (step 2), wait for the first provider scan (step 3), then hand over to the main window
// with `finish_boot`.
//
// Everything the flow talks to comes in as dependencies, so the page wires it to the bridge and
// the API client and unit tests drive it with scripted answers and a fake clock. Texts are kept
// as message keys (see boot.js's BootMessage) so the page renders them in its locale.
import { writable } from 'svelte/store';
import { pendingDetail } from './boot.js';
import { COMMANDS } from './bridge.js';
import { failureMessage } from './update.js';

/** Health probes before the start counts as failed, and their spacing (about a minute). */
export const SPLASH_HEALTH_ATTEMPTS = 240;
export const SPLASH_HEALTH_GAP_MS = 250;
/** Pause between two reads of the provider scan. */
export const SPLASH_SCAN_GAP_MS = 200;
/** The number of steps the step line names. */
export const SPLASH_STEPS = 3;

/** The boot stages the splash shows during step 1, in order; each fills a quarter more bar. */
export const SPLASH_STAGES = /** @type {const} */ ([
  ['starting', 'bootStarting'],
  ['tls', 'bootTls'],
  ['binding', 'bootBinding']
]);

/**
 * @typedef {import('./boot.js').BootMessage} BootMessage
 * @typedef {import('./update.js').PendingUpdate} PendingUpdate
 * @typedef {object} SplashState
 * @property {'en' | 'tr'} locale
 * @property {string} version  empty while unknown
 * @property {1 | 2 | 3} step
 * @property {BootMessage} status
 * @property {BootMessage} detail
 * @property {number | null} percent  null: the bar is indeterminate
 * @property {boolean} failed
 * @property {PendingUpdate | null} offer  an optional update waiting for "Later" or "Update now"
 * @property {boolean} waitingForLater  the failed flow waits for "Later" alone
 */

/** @returns {SplashState} */
export function initialSplashState() {
  return {
    locale: 'en',
    version: '',
    step: 1,
    status: null,
    detail: null,
    percent: 0,
    failed: false,
    offer: null,
    waitingForLater: false
  };
}

/**
 * A boot stage's status and bar, or null for a stage the splash does not show.
 * @param {unknown} stage
 * @returns {{ status: BootMessage, percent: number } | null}
 */
export function stageView(stage) {
  const index = SPLASH_STAGES.findIndex(([name]) => name === stage);
  if (index < 0) return null;
  return { status: { key: SPLASH_STAGES[index][1] }, percent: ((index + 1) / 4) * 100 };
}

/**
 * What an unfinished provider scan shows: the counts, the bar (indeterminate with no total) and
 * the first pending names.
 * @param {{ total?: unknown, done?: unknown, pending?: unknown }} scan
 * @returns {{ status: BootMessage, percent: number | null, detail: BootMessage }}
 */
export function scanView(scan) {
  const total = Number(scan.total) || 0;
  const done = Number(scan.done) || 0;
  const pending = Array.isArray(scan.pending) ? scan.pending.map(String) : [];
  return {
    status: { key: 'bootProviders', params: { done, total } },
    percent: total > 0 ? (done / total) * 100 : null,
    detail: pendingDetail(pending)
  };
}

/**
 * The install's progress as the splash shows it.
 * @param {number} value  -1 while the size is unknown, 0 to 100 during the download, 100 at its end
 * @returns {{ status: BootMessage, percent: number | null }}
 */
export function installView(value) {
  if (value < 0) return { status: { key: 'downloading' }, percent: null };
  if (value >= 100) return { status: { key: 'installingUpdate' }, percent: 100 };
  return { status: { key: 'installProgress', params: { percent: Math.round(value) } }, percent: value };
}

/**
 * The document theme for a settings theme: "system" follows the system's preference.
 * @param {unknown} theme
 * @param {boolean} systemPrefersLight
 * @returns {'dark' | 'light'}
 */
export function splashTheme(theme, systemPrefersLight) {
  if (theme === 'dark' || theme === 'light') return theme;
  return systemPrefersLight ? 'light' : 'dark';
}

/**
 * @typedef {object} SplashDeps
 * @property {(command: string, args?: object) => Promise<any>} invoke  the shell's commands
 * @property {(event: string, handler: (payload: any) => void) => Promise<() => void>} listen
 * @property {() => Promise<string>} appVersion
 * @property {() => Promise<boolean>} probeHealth  one GET /api/health: true on a 2xx answer
 * @property {() => Promise<{ total: number, done: number, pending: string[], finished: boolean }>} providerScan
 * @property {() => Promise<import('./update.js').CheckResult>} checkForUpdate
 * @property {(onProgress?: (p: number) => void) => Promise<boolean>} installUpdate
 * @property {(theme: 'dark' | 'light') => void} applyTheme  sets the document's theme
 * @property {() => boolean} systemPrefersLight
 * @property {(ms: number) => Promise<void>} [sleep]
 */

/**
 * Builds the splash flow of one page: `start` runs it (on mount), `later` and `updateNow` are
 * the buttons, `destroy` stops it (on unmount); `state` is the store the page renders.
 * @param {SplashDeps} deps
 */
export function createSplashFlow(deps) {
  const sleep = deps.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const state = writable(initialSplashState());
  let current = initialSplashState();
  const update = (/** @type {Partial<SplashState>} */ patch) => {
    if (destroyed) return;
    current = { ...current, ...patch };
    state.set(current);
  };

  let destroyed = false;
  let started = false;
  /** @type {(() => void) | null} */
  let unlisten = null;
  /** The answer the waiting update step gets from a button. @type {((answer: 'later' | 'now') => void) | null} */
  let answer = null;

  function onStage(/** @type {any} */ payload) {
    if (destroyed || current.step !== 1 || !payload || typeof payload !== 'object') return;
    if (payload.stage === 'error') {
      const message = typeof payload.message === 'string' && payload.message !== '' ? payload.message : null;
      update({ failed: true, status: message ?? { key: 'bootError' } });
      return;
    }
    const view = stageView(payload.stage);
    if (view) update(view);
  }

  async function waitForHealth() {
    for (let attempt = 0; attempt < SPLASH_HEALTH_ATTEMPTS && !destroyed; attempt++) {
      if (await deps.probeHealth().catch(() => false)) return true;
      if (destroyed) return false;
      await sleep(SPLASH_HEALTH_GAP_MS);
    }
    return false;
  }

  /** Installs with progress; a failure leaves the flow failed with its message as the detail. */
  async function install() {
    try {
      const restarting = await deps.installUpdate((value) => update(installView(value)));
      // The application restarts into the new version: this page waits for its end.
      if (restarting) await new Promise(() => {});
    } catch (e) {
      update({ failed: true, status: { key: 'bootUpdateFailed' }, detail: failureMessage(e) });
    }
  }

  async function updateStep() {
    update({ step: 2, status: { key: 'bootCheckingUpdates' }, percent: null });
    let result;
    try {
      result = await deps.checkForUpdate();
    } catch {
      return;
    }
    if (destroyed || result?.status !== 'available') return;
    if (result.mandatory) {
      await install();
      return;
    }
    update({
      offer: result,
      status: { key: 'bootUpdateOptional', params: { from: result.currentVersion, to: result.version } }
    });
    const choice = await new Promise((resolve) => (answer = resolve));
    answer = null;
    update({ offer: null });
    if (choice === 'now') await install();
  }

  async function providerStep() {
    update({ step: 3, percent: 0 });
    while (!destroyed) {
      let scan;
      try {
        scan = await deps.providerScan();
      } catch {
        return;
      }
      if (destroyed || !scan || scan.finished === true) return;
      update(scanView(scan));
      await sleep(SPLASH_SCAN_GAP_MS);
    }
  }

  async function handOver() {
    if (destroyed) return;
    await deps.invoke(COMMANDS.finishBoot);
  }

  async function run() {
    try {
      const settings = await deps.invoke(COMMANDS.getAppSettings);
      update({ locale: settings?.locale === 'tr' ? 'tr' : 'en' });
      deps.applyTheme(splashTheme(settings?.theme, deps.systemPrefersLight()));
    } catch {
      // English, and the theme the document already has.
    }
    try {
      const version = await deps.appVersion();
      update({ version: typeof version === 'string' ? version : '' });
    } catch {
      // No version line.
    }
    update({ status: { key: 'bootStarting' } });
    try {
      const stop = await deps.listen('boot-progress', onStage);
      if (destroyed) stop();
      else unlisten = stop;
    } catch {
      // Without events the health wait alone moves the page on.
    }

    if (!(await waitForHealth())) {
      update({ failed: true, status: { key: 'bootError' } });
      return;
    }
    update({ percent: 100 });
    await updateStep();
    if (destroyed) return;
    if (current.failed) {
      update({ waitingForLater: true });
      return;
    }
    await providerStep();
    update({ detail: null, percent: 100, status: { key: 'bootReady' } });
    await handOver();
  }

  return {
    state: { subscribe: state.subscribe },
    start() {
      if (started) return;
      started = true;
      void run().catch(() => {});
    },
    /** "Later": skips the offered update, or resumes a failed start at the provider step. */
    later() {
      if (answer) {
        answer('later');
        return;
      }
      if (!current.waitingForLater || destroyed) return;
      update({ waitingForLater: false, failed: false, detail: null });
      void providerStep()
        .then(handOver)
        .catch(() => {});
    },
    /** "Update now": installs the offered update. */
    updateNow() {
      answer?.('now');
    },
    destroy() {
      destroyed = true;
      unlisten?.();
      unlisten = null;
    },
    get: () => current
  };
}
