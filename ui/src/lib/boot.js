// The main window's (and a browser tab's) boot sequence: wait for the server, run the startup
// update step (desktop only), wait for the provider scan, then mark the page as booted and send a
// first-run user to the setup wizard. When the shell says boot already completed, the sequence
// ends at once and the pages show without a boot screen.
//
// Everything the sequence talks to comes in as dependencies, so the same code runs in the page
// (wired in the root layout) and in unit tests with scripted answers and a fake clock.
import { writable } from 'svelte/store';
import { COMMANDS } from './bridge.js';
import { failureMessage } from './update.js';

/** Probes of GET /api/health before the server counts as not answering, and their spacing. */
export const HEALTH_PROBES = 120;
export const HEALTH_PROBE_INTERVAL_MS = 500;
/** Pause between two reads of the provider scan. */
export const PROVIDER_POLL_MS = 200;
/** Period of the background startup update step. */
export const BACKGROUND_UPDATE_MS = 1_800_000;

/** Stage → message key of its own text. */
export const STAGE_KEYS = /** @type {const} */ ({
  starting: 'bootStarting',
  tls: 'bootTls',
  binding: 'bootBinding',
  ready: 'bootReady',
  waiting: 'bootWaitingServer',
  updating: 'bootUpdating',
  'update-error': 'bootUpdateFailed',
  providers: 'bootProviders'
});

const SHELL_STAGES = ['starting', 'tls', 'binding'];
const FIXED_BAR_STAGES = ['starting', 'tls', 'binding', 'ready'];

/**
 * A status text: a message key with its placeholders, or a text as it is (from the shell or a
 * failure). Keys stay keys so that a locale change while booting re-renders them.
 * @typedef {{ key: string, params?: Record<string, string | number> } | string | null} BootMessage
 * @typedef {object} BootState
 * @property {boolean} booted
 * @property {string} stage
 * @property {BootMessage} message
 * @property {number | null} progressPercent
 * @property {BootMessage} detail
 * @property {boolean | null} bootComplete
 * @property {boolean} finishing
 * @property {boolean} sawBootEvent
 */

/** @returns {BootState} */
export function initialBootState() {
  return {
    booted: false,
    stage: 'starting',
    message: null,
    progressPercent: null,
    detail: null,
    bootComplete: null,
    finishing: false,
    sawBootEvent: false
  };
}

/** True for the setup wizard's paths ("/setup" and anything under it). */
export function isSetupPath(/** @type {string} */ path) {
  return path.startsWith('/setup');
}

/** Number of boot steps: 2 in a browser and on the setup page, else 3. */
export function bootStepCount(/** @type {boolean} */ browser, /** @type {string} */ path) {
  return browser || isSetupPath(path) ? 2 : 3;
}

/** The step a stage belongs to. */
export function bootStepOf(/** @type {string} */ stage, /** @type {number} */ total) {
  if (stage === 'starting' || stage === 'tls' || stage === 'binding' || stage === 'waiting') return 1;
  if (stage === 'providers') return total;
  return 2;
}

/**
 * The bar's value: a percentage, or null for the indeterminate bar.
 * @param {string} stage
 * @param {number | null} progressPercent
 */
export function bootBarValue(stage, progressPercent) {
  if (stage === 'updating' || stage === 'providers') {
    return progressPercent != null && progressPercent >= 0 ? Math.round(progressPercent) : null;
  }
  const fixed = FIXED_BAR_STAGES.indexOf(stage);
  return fixed >= 0 ? ((fixed + 1) / FIXED_BAR_STAGES.length) * 100 : null;
}

/**
 * The detail line for the providers still pending: the first three names and "+n" for the rest.
 * @param {string[]} pending
 * @returns {BootMessage}
 */
export function pendingDetail(pending) {
  if (!Array.isArray(pending) || pending.length === 0) return null;
  const names = pending.slice(0, 3).join(', ') + (pending.length > 3 ? ` +${pending.length - 3}` : '');
  return { key: 'bootWaitingFor', params: { names } };
}

/**
 * Renders a status text in a locale.
 * @param {BootMessage} message
 * @param {(key: string, params?: Record<string, string | number>) => string} t
 */
export function renderBootMessage(message, t) {
  if (message == null) return '';
  if (typeof message === 'string') return message;
  return t(message.key, message.params);
}

/**
 * The status line: the message when it is not blank, else the stage's own text. Before the first
 * scan answer, the providers stage reads its text without the count placeholders.
 * @param {BootState} state
 * @param {(key: string, params?: Record<string, string | number>) => string} t
 */
export function bootStatusLine(state, t) {
  const text = renderBootMessage(state.message, t);
  if (text.trim() !== '') return text;
  const key = STAGE_KEYS[/** @type {keyof typeof STAGE_KEYS} */ (state.stage)] ?? 'bootStarting';
  const own = t(key);
  return state.stage === 'providers' ? own.replace(/\s*\{done\}\s*\/\s*\{total\}/, '').trim() : own;
}

/**
 * The progress callback's status for a percent of the update step (also the update notice's
 * button text).
 * @param {number} p
 * @returns {{ message: { key: string, params?: Record<string, string | number> }, progressPercent: number | null }}
 */
export function updateProgressView(p) {
  if (p < 0) return { message: { key: 'downloading' }, progressPercent: null };
  if (p >= 100) return { message: { key: 'installingUpdate' }, progressPercent: 100 };
  return { message: { key: 'installProgress', params: { percent: Math.round(p) } }, progressPercent: p };
}

/**
 * @typedef {object} BootDeps
 * @property {boolean} browser  no page bridge: a plain browser tab
 * @property {() => string} path  the page's current path
 * @property {(command: string, args?: object) => Promise<any>} invoke  the shell's commands
 * @property {(event: string, handler: (payload: any) => void) => Promise<() => void>} listen
 * @property {() => Promise<boolean>} probeHealth  one GET /api/health: true on a 2xx answer
 * @property {() => Promise<{ total: number, done: number, pending: string[], finished: boolean }>} providerScan
 * @property {() => Promise<any>} readSettings  GET /api/settings: the record of a 2xx answer
 * @property {(onProgress?: (p: number) => void) => Promise<'continue' | 'relaunching'>} runStartupUpdate
 * @property {() => Promise<unknown>} checkForUpdate
 * @property {(onProgress?: (p: number) => void) => Promise<boolean>} installUpdate
 * @property {(path: string) => unknown} navigate  a navigation inside the page (new history entry)
 * @property {() => void} removeBootShell  removes the entry document's static boot shell
 * @property {(ms: number) => Promise<void>} [sleep]
 * @property {(fn: () => void, ms: number) => unknown} [setInterval]
 * @property {(id: unknown) => void} [clearInterval]
 */

/**
 * Builds the boot sequence of one page. `start` runs it (on mount), `retry` is the boot screen's
 * Retry, `destroy` stops it (on unmount); `state` is the store the boot screen renders.
 * @param {BootDeps} deps
 */
export function createBootSequence(deps) {
  const sleep = deps.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  const startInterval = deps.setInterval ?? ((fn, ms) => setInterval(fn, ms));
  const stopInterval = deps.clearInterval ?? ((id) => clearInterval(/** @type {any} */ (id)));

  const state = writable(initialBootState());
  /** @type {BootState} */
  let current = initialBootState();
  const update = (/** @type {Partial<BootState>} */ patch) => {
    current = { ...current, ...patch };
    state.set(current);
  };

  let destroyed = false;
  let started = false;
  /** @type {(() => void) | null} */
  let unlisten = null;
  /** @type {unknown} */
  let backgroundTimer = null;
  /** @type {(value: boolean) => void} */
  let resolveBootComplete = () => {};
  /** @type {Promise<boolean>} */
  const bootComplete = new Promise((resolve) => (resolveBootComplete = resolve));

  // The update step is the desktop main window's; a browser and the setup page skip it.
  const skipsUpdate = () => deps.browser || isSetupPath(deps.path());

  const onProgress = (/** @type {number} */ p) => {
    if (!destroyed) update(updateProgressView(p));
  };

  /** The shell's boot stages, from the event and from `get_boot_stage`. */
  function onStage(/** @type {any} */ payload) {
    if (destroyed || !payload || typeof payload.stage !== 'string') return;
    update({ sawBootEvent: true });
    if (payload.stage === 'ready') {
      void finish();
    } else if (SHELL_STAGES.includes(payload.stage) && !current.finishing && !current.booted) {
      update({ stage: payload.stage, message: typeof payload.message === 'string' ? payload.message : null });
    }
  }

  async function waitForServer() {
    let up = false;
    for (let probe = 0; probe < HEALTH_PROBES && !destroyed && !current.booted; probe++) {
      up = await deps.probeHealth().catch(() => false);
      if (up || destroyed) break;
      if (probe + 1 < HEALTH_PROBES) await sleep(HEALTH_PROBE_INTERVAL_MS);
    }
    if (destroyed || current.booted) return;
    if (up) {
      void finish();
    } else if (!current.finishing && (deps.browser || !current.sawBootEvent)) {
      update({ stage: 'waiting', message: null });
    }
  }

  async function waitForProviders() {
    update({ stage: 'providers', message: null, progressPercent: null });
    for (;;) {
      if (destroyed) return;
      let scan;
      try {
        scan = await deps.providerScan();
      } catch {
        break;
      }
      if (destroyed) return;
      if (!scan || scan.finished === true) break;
      const total = Number(scan.total) || 0;
      const done = Number(scan.done) || 0;
      update({
        message: { key: 'bootProviders', params: { done, total } },
        progressPercent: total > 0 ? (done / total) * 100 : null,
        detail: pendingDetail(scan.pending)
      });
      await sleep(PROVIDER_POLL_MS);
    }
    update({ detail: null });
  }

  async function setupCheck() {
    if (deps.path() === '/setup') return;
    try {
      const settings = await deps.readSettings();
      if (destroyed) return;
      if (settings && typeof settings === 'object' && settings.setup_complete !== true) {
        await deps.navigate('/setup');
      }
    } catch {
      // No redirect when the settings cannot be read.
    }
  }

  /** Finish from the update check on (also where a Retry that installed nothing resumes). */
  async function finishAfterUpdate(/** @type {boolean} */ complete) {
    if (complete) deps.checkForUpdate().catch(() => {});
    if (!skipsUpdate() && backgroundTimer === null) {
      backgroundTimer = startInterval(() => {
        deps.runStartupUpdate().catch(() => {});
      }, BACKGROUND_UPDATE_MS);
    }
    if (!complete) await waitForProviders();
    if (destroyed) return;
    update({ stage: 'ready', booted: true, message: null, progressPercent: null, detail: null });
    deps.removeBootShell();
    await setupCheck();
  }

  /**
   * Runs an update call under the "updating" stage with the given status text. Its answer comes
   * back as `{ value }`; a failure shows the "update-error" stage and comes back as null.
   * @template T
   * @param {string} messageKey
   * @param {(onProgress: (p: number) => void) => Promise<T>} call
   * @returns {Promise<{ value: T } | null>}
   */
  async function updateStep(messageKey, call) {
    update({ stage: 'updating', message: { key: messageKey }, progressPercent: null });
    try {
      return { value: await call(onProgress) };
    } catch (e) {
      if (!destroyed) update({ stage: 'update-error', message: failureMessage(e), progressPercent: null });
      return null;
    }
  }

  /** Runs once, whoever asks first: a "ready" event, the server answering, or boot_complete. */
  async function finish() {
    if (current.finishing || destroyed) return;
    update({ finishing: true });
    const complete = await bootComplete;
    if (destroyed) return;
    if (!complete && !skipsUpdate()) {
      const step = await updateStep('bootCheckingUpdates', (p) => deps.runStartupUpdate(p));
      if (!step || destroyed || step.value === 'relaunching') return;
    }
    await finishAfterUpdate(complete);
  }

  /** The boot screen's Retry after a failed update step. */
  async function retry() {
    if (destroyed || current.stage !== 'update-error') return;
    const step = await updateStep('downloading', (p) => deps.installUpdate(p));
    // Nothing to install after all: carry on with the rest of the boot instead of staying here.
    if (step && !destroyed && !step.value) await finishAfterUpdate(false);
  }

  function start() {
    if (started) return;
    started = true;
    deps.removeBootShell();

    if (deps.browser) {
      update({ bootComplete: false });
      resolveBootComplete(false);
      update({ stage: 'waiting' });
    } else {
      deps
        .invoke(COMMANDS.bootComplete)
        .then(
          (answer) => answer === true,
          () => false
        )
        .then((complete) => {
          if (destroyed) return;
          update({ bootComplete: complete });
          resolveBootComplete(complete);
          if (complete) void finish();
        });
      deps
        .listen('boot-progress', onStage)
        .then((stop) => {
          if (destroyed) {
            stop();
            return;
          }
          unlisten = stop;
          deps.invoke(COMMANDS.getBootStage).then(onStage, () => {});
        })
        .catch(() => {});
    }
    void waitForServer();
  }

  function destroy() {
    destroyed = true;
    unlisten?.();
    unlisten = null;
    if (backgroundTimer !== null) stopInterval(backgroundTimer);
    backgroundTimer = null;
  }

  return { state: { subscribe: state.subscribe }, start, retry, destroy, get: () => current };
}
