import { describe, expect, it, vi } from 'vitest';
import {
  bootBarValue,
  bootStatusLine,
  bootStepCount,
  bootStepOf,
  BACKGROUND_UPDATE_MS,
  createBootSequence,
  pendingDetail,
  renderBootMessage,
  updateProgressView
} from '../../../src/lib/boot.js';
import { formatMessage } from '../../../src/lib/messages.js';

const t = (/** @type {string} */ key, /** @type {any} */ params) => formatMessage('en', key, params);
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

/** Lets every pending promise chain run (scripted answers resolve at once). */
async function settle() {
  for (let i = 0; i < 20; i++) await flush();
}

/**
 * A boot sequence over scripted answers. Sleeps resolve at once and are counted; the shell's
 * events go through `emit`.
 */
function harness(/** @type {any} */ over = {}) {
  /** @type {((payload: any) => void) | null} */
  let handler = null;
  const log = /** @type {string[]} */ ([]);
  const sleeps = /** @type {number[]} */ ([]);
  const intervals = /** @type {number[]} */ ([]);
  let path = over.path ?? '/';
  const deps = {
    browser: false,
    path: () => path,
    invoke: vi.fn(async (/** @type {string} */ command) => {
      log.push(command);
      if (command === 'boot_complete') return over.bootComplete ?? false;
      if (command === 'get_boot_stage') return over.bootStage ?? { stage: 'binding', message: null };
      throw new Error(`unexpected ${command}`);
    }),
    listen: vi.fn(async (/** @type {string} */ event, /** @type {any} */ h) => {
      handler = h;
      return () => {
        handler = null;
      };
    }),
    probeHealth: vi.fn(async () => true),
    providerScan: vi.fn(async () => ({ total: 2, done: 2, pending: [], finished: true })),
    readSettings: vi.fn(async () => ({ setup_complete: true })),
    runStartupUpdate: vi.fn(async () => 'continue'),
    checkForUpdate: vi.fn(async () => ({ status: 'up-to-date' })),
    installUpdate: vi.fn(async () => true),
    navigate: vi.fn((/** @type {string} */ to) => {
      path = to;
    }),
    removeBootShell: vi.fn(),
    sleep: async (/** @type {number} */ ms) => {
      sleeps.push(ms);
    },
    setInterval: (/** @type {any} */ _fn, /** @type {number} */ ms) => intervals.push(ms),
    clearInterval: () => {},
    ...over.deps
  };
  const seq = createBootSequence(deps);
  const stages = /** @type {string[]} */ ([]);
  seq.state.subscribe((s) => {
    if (stages.at(-1) !== s.stage) stages.push(s.stage);
  });
  return { seq, deps, log, sleeps, intervals, stages, emit: (/** @type {any} */ p) => handler?.(p) };
}

describe('boot sequence', () => {
  it('after a reload with boot_complete true shows no boot screen, waits for no providers, checks once', async () => {
    const h = harness({ bootComplete: true });
    h.seq.start();
    await settle();
    const s = h.seq.get();
    expect(s).toMatchObject({ booted: true, bootComplete: true, stage: 'ready' });
    expect(h.deps.providerScan).not.toHaveBeenCalled();
    expect(h.deps.runStartupUpdate).not.toHaveBeenCalled();
    expect(h.deps.checkForUpdate).toHaveBeenCalledTimes(1);
    expect(h.intervals).toEqual([BACKGROUND_UPDATE_MS]);
    expect(h.stages).not.toContain('updating');
  });

  it('runs the startup update step every 30 minutes in the background, without progress, until destroyed', async () => {
    /** @type {(() => void)[]} */
    const ticks = [];
    const cleared = /** @type {unknown[]} */ ([]);
    const runStartupUpdate = vi.fn(async () => Promise.reject(new Error('offline')));
    const h = harness({
      bootComplete: true,
      deps: {
        runStartupUpdate,
        setInterval: (/** @type {() => void} */ fn, /** @type {number} */ ms) => {
          expect(ms).toBe(BACKGROUND_UPDATE_MS);
          ticks.push(fn);
          return 'timer';
        },
        clearInterval: (/** @type {unknown} */ id) => cleared.push(id)
      }
    });
    h.seq.start();
    await settle();
    expect(ticks).toHaveLength(1);
    ticks[0]();
    ticks[0]();
    await settle();
    expect(runStartupUpdate.mock.calls).toEqual([[], []]);
    h.seq.destroy();
    expect(cleared).toEqual(['timer']);
  });

  it('a "ready" event while the update step runs starts no second finish', async () => {
    /** @type {(v: string) => void} */
    let release = () => {};
    const h = harness({
      deps: { runStartupUpdate: vi.fn(() => new Promise((resolve) => (release = resolve))) }
    });
    h.seq.start();
    await settle();
    expect(h.seq.get().stage).toBe('updating');
    h.emit({ stage: 'ready' });
    h.emit({ stage: 'binding', message: 'late' });
    await settle();
    expect(h.seq.get()).toMatchObject({ stage: 'updating', message: { key: 'bootCheckingUpdates' } });
    release('continue');
    await settle();
    expect(h.deps.runStartupUpdate).toHaveBeenCalledTimes(1);
    expect(h.deps.providerScan).toHaveBeenCalledTimes(1);
    expect(h.seq.get().booted).toBe(true);
  });

  it('follows the shell\'s stages before the server answers, and keeps them when the wait fails', async () => {
    const h = harness({ bootStage: { stage: 'tls', message: null }, deps: { probeHealth: vi.fn(async () => false) } });
    h.seq.start();
    await settle();
    h.emit({ stage: 'binding', message: 'Port 8787' });
    await settle();
    expect(h.deps.probeHealth).toHaveBeenCalledTimes(120);
    expect(h.sleeps).toEqual(Array(119).fill(500));
    expect(h.seq.get()).toMatchObject({ stage: 'binding', message: 'Port 8787', booted: false, sawBootEvent: true });
    // A later "ready" still finishes.
    h.emit({ stage: 'ready' });
    await settle();
    expect(h.seq.get().booted).toBe(true);
  });

  it('a desktop page that saw no boot stage shows "waiting" when the server does not answer', async () => {
    const h = harness({ bootStage: {}, deps: { probeHealth: vi.fn(async () => false) } });
    h.seq.start();
    await settle();
    expect(h.seq.get().stage).toBe('waiting');
  });

  it('in a browser waits at step 1 of 2, skips the update step, then waits for the providers', async () => {
    const scans = [
      { total: 2, done: 1, pending: ['LM Studio'], finished: false },
      { total: 0, done: 0, pending: ['A', 'B', 'C', 'D', 'E'], finished: false },
      { total: 2, done: 2, pending: [], finished: true }
    ];
    const views = /** @type {any[]} */ ([]);
    let probes = 0;
    const h = harness({
      deps: {
        browser: true,
        probeHealth: vi.fn(async () => ++probes > 2),
        providerScan: vi.fn(async () => scans.shift())
      }
    });
    h.seq.state.subscribe((s) => views.push({ ...s }));
    h.seq.start();
    expect(h.deps.invoke).not.toHaveBeenCalled();
    expect(h.seq.get()).toMatchObject({ stage: 'waiting', bootComplete: false });
    await settle();
    const provider = views.filter((v) => v.stage === 'providers' && v.detail);
    expect(provider.map((v) => [renderBootMessage(v.message, t), v.progressPercent, renderBootMessage(v.detail, t)])).toEqual([
      ['Connecting to providers… 1/2', 50, 'Waiting for: LM Studio'],
      ['Connecting to providers… 0/0', null, 'Waiting for: A, B, C +2']
    ]);
    expect(h.sleeps).toEqual([500, 500, 200, 200]);
    expect(h.deps.runStartupUpdate).not.toHaveBeenCalled();
    expect(h.deps.checkForUpdate).not.toHaveBeenCalled();
    expect(h.intervals).toEqual([]);
    expect(h.seq.get()).toMatchObject({ booted: true, detail: null, stage: 'ready' });
  });

  it('a failing provider scan ends the wait', async () => {
    const h = harness({ deps: { browser: true, providerScan: vi.fn(async () => Promise.reject(new Error('down'))) } });
    h.seq.start();
    await settle();
    expect(h.seq.get().booted).toBe(true);
  });

  it('stays on the boot screen while the application relaunches', async () => {
    const h = harness({ deps: { runStartupUpdate: vi.fn(async () => 'relaunching') } });
    h.seq.start();
    await settle();
    expect(h.seq.get()).toMatchObject({ booted: false, stage: 'updating' });
    expect(h.deps.providerScan).not.toHaveBeenCalled();
  });

  it('a failed update step offers Retry; a Retry that installs nothing resumes the boot', async () => {
    const h = harness({
      deps: {
        runStartupUpdate: vi.fn(async () => Promise.reject(new Error('Network unreachable'))),
        installUpdate: vi.fn().mockRejectedValueOnce('disk full').mockResolvedValueOnce(false)
      }
    });
    h.seq.start();
    await settle();
    expect(h.seq.get()).toMatchObject({ stage: 'update-error', message: 'Network unreachable', booted: false });
    await h.seq.retry();
    expect(h.seq.get()).toMatchObject({ stage: 'update-error', message: 'disk full' });
    await h.seq.retry();
    await settle();
    expect(h.stages.slice(-4)).toEqual(['update-error', 'updating', 'providers', 'ready']);
    expect(h.seq.get().booted).toBe(true);
  });

  it('a Retry that installs stays on the screen for the relaunch', async () => {
    const progress = /** @type {any[]} */ ([]);
    const h = harness({
      deps: {
        runStartupUpdate: vi.fn(async () => Promise.reject(new Error('x'))),
        installUpdate: vi.fn(async (/** @type {any} */ p) => {
          p(-1);
          progress.push(h.seq.get().message);
          p(42.4);
          progress.push([h.seq.get().message, h.seq.get().progressPercent]);
          return true;
        })
      }
    });
    h.seq.start();
    await settle();
    await h.seq.retry();
    expect(progress).toEqual([{ key: 'downloading' }, [{ key: 'installProgress', params: { percent: 42 } }, 42.4]]);
    expect(h.seq.get()).toMatchObject({ stage: 'updating', booted: false });
  });

  it.each([
    ['/models', { setup_complete: false }, '/setup'],
    ['/models', { setup_complete: true }, null],
    ['/setup', { setup_complete: false }, null],
    ['/setup/x', { setup_complete: false }, '/setup'],
    ['/', new Error('HTTP 500'), null]
  ])('the setup check on %s with %j navigates to %s', async (path, answer, to) => {
    const readSettings = vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    const h = harness({ path, deps: { browser: true, readSettings } });
    h.seq.start();
    await settle();
    expect(h.seq.get().booted).toBe(true);
    expect(h.deps.navigate.mock.calls).toEqual(to ? [[to]] : []);
    if (path === '/setup') expect(readSettings).not.toHaveBeenCalled();
  });

  it('stops listening and ignores late answers once destroyed', async () => {
    const h = harness({ deps: { probeHealth: vi.fn(async () => false), sleep: flush } });
    h.seq.start();
    await flush();
    h.seq.destroy();
    await settle();
    expect(h.deps.probeHealth.mock.calls.length).toBeLessThan(120);
    expect(h.seq.get().booted).toBe(false);
  });
});

describe('boot screen view', () => {
  it.each([
    ['starting', null, 25],
    ['tls', null, 50],
    ['binding', null, 75],
    ['ready', null, 100],
    ['waiting', 30, null],
    ['update-error', 30, null],
    ['updating', 42.4, 42],
    ['updating', null, null],
    ['providers', 0, 0],
    ['providers', null, null]
  ])('stage %s with progress %s shows the bar at %s', (stage, progress, bar) => {
    expect(bootBarValue(stage, progress)).toBe(bar);
  });

  it('counts steps by window and stage', () => {
    expect(bootStepCount(true, '/')).toBe(2);
    expect(bootStepCount(false, '/setup')).toBe(2);
    expect(bootStepCount(false, '/models')).toBe(3);
    expect(['starting', 'tls', 'binding', 'waiting', 'updating', 'update-error', 'providers', 'ready'].map((s) => bootStepOf(s, 3))).toEqual([
      1, 1, 1, 1, 2, 2, 3, 2
    ]);
  });

  it('reads the stage text, the message, and the providers text before the first scan', () => {
    /** @type {Omit<import('$lib/boot.js').BootState, 'stage' | 'message'>} */
    const base = { booted: false, progressPercent: null, detail: null, bootComplete: false, finishing: false, sawBootEvent: false };
    expect(bootStatusLine({ ...base, stage: 'waiting', message: null }, t)).toBe('Waiting for server…');
    expect(bootStatusLine({ ...base, stage: 'binding', message: '  ' }, t)).toBe('Starting local server…');
    expect(bootStatusLine({ ...base, stage: 'binding', message: 'Port 8787' }, t)).toBe('Port 8787');
    expect(bootStatusLine({ ...base, stage: 'providers', message: null }, t)).toBe('Connecting to providers…');
    const tr = (/** @type {string} */ key, /** @type {any} */ p) => formatMessage('tr', key, p);
    expect(bootStatusLine({ ...base, stage: 'providers', message: null }, tr)).not.toMatch(/[{}]/);
  });

  it('maps the update progress to texts', () => {
    expect(updateProgressView(-1)).toEqual({ message: { key: 'downloading' }, progressPercent: null });
    expect(renderBootMessage(updateProgressView(42).message, t)).toBe('42%');
    expect(updateProgressView(100)).toEqual({ message: { key: 'installingUpdate' }, progressPercent: 100 });
  });

  it('names at most three pending providers', () => {
    expect(pendingDetail([])).toBeNull();
    expect(renderBootMessage(pendingDetail(['A', 'B', 'C']), t)).toBe('Waiting for: A, B, C');
    expect(renderBootMessage(pendingDetail(['A', 'B', 'C', 'D', 'E']), t)).toBe('Waiting for: A, B, C +2');
  });
});
