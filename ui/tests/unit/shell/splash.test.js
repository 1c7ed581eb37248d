import { describe, expect, it, vi } from 'vitest';
import {
  createSplashFlow,
  installView,
  scanView,
  SPLASH_HEALTH_ATTEMPTS,
  SPLASH_HEALTH_GAP_MS,
  splashTheme,
  stageView
} from '../../../src/lib/splash.js';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
async function settle() {
  for (let i = 0; i < 20; i++) await flush();
}

/** A splash flow over scripted answers; sleeps resolve at once and are counted. */
function harness(/** @type {any} */ over = {}) {
  /** @type {((payload: any) => void) | null} */
  let handler = null;
  const commands = /** @type {string[]} */ ([]);
  const sleeps = /** @type {number[]} */ ([]);
  const themes = /** @type {string[]} */ ([]);
  const scans = [...(over.scans ?? [{ total: 0, done: 0, pending: [], finished: true }])];
  const deps = {
    invoke: vi.fn(async (/** @type {string} */ command) => {
      commands.push(command);
      if (command === 'get_app_settings') {
        if (over.settingsFail) throw new Error('no settings');
        return over.settings ?? { locale: 'en', theme: 'dark' };
      }
      return null;
    }),
    listen: vi.fn(async (/** @type {string} */ _event, /** @type {any} */ h) => {
      handler = h;
      return () => {
        handler = null;
      };
    }),
    appVersion: async () => '0.1.61',
    probeHealth: over.probeHealth ?? (async () => true),
    providerScan: vi.fn(async () => (scans.length > 1 ? scans.shift() : scans[0])),
    checkForUpdate: over.checkForUpdate ?? (async () => ({ status: 'up-to-date', currentVersion: '0.1.61' })),
    installUpdate: over.installUpdate ?? (async () => false),
    applyTheme: (/** @type {string} */ theme) => themes.push(theme),
    systemPrefersLight: () => over.systemLight ?? false,
    sleep: async (/** @type {number} */ ms) => {
      sleeps.push(ms);
    }
  };
  const flow = createSplashFlow(deps);
  return { flow, deps, commands, sleeps, themes, emit: (/** @type {any} */ p) => handler?.(p) };
}

describe('splash views', () => {
  it.each([
    ['starting', 'bootStarting', 25],
    ['tls', 'bootTls', 50],
    ['binding', 'bootBinding', 75]
  ])('stage %s shows %s at %i %%', (stage, key, percent) => {
    expect(stageView(stage)).toEqual({ status: { key }, percent });
  });

  it.each(['ready', 'error', 'waiting', undefined])('stage %s is not a bar stage', (stage) => {
    expect(stageView(stage)).toBeNull();
  });

  it.each([
    [{ total: 4, done: 1, pending: ['A', 'B', 'C'] }, 25, 'A, B, C'],
    [{ total: 5, done: 0, pending: ['A', 'B', 'C', 'D', 'E'] }, 0, 'A, B, C +2'],
    [{ total: 0, done: 0, pending: [] }, null, null]
  ])('scan %o: bar %s, names %s', (scan, percent, names) => {
    const view = scanView(scan);
    expect(view.percent).toBe(percent);
    expect(view.detail).toEqual(names === null ? null : { key: 'bootWaitingFor', params: { names } });
  });

  it.each([
    [-1, 'downloading', null],
    [42.4, 'installProgress', 42.4],
    [100, 'installingUpdate', 100]
  ])('install progress %s shows %s', (value, key, percent) => {
    const view = installView(value);
    expect(view.percent).toBe(percent);
    expect(/** @type {any} */ (view.status).key).toBe(key);
  });

  it.each([
    ['dark', true, 'dark'],
    ['light', false, 'light'],
    ['system', true, 'light'],
    ['system', false, 'dark'],
    [undefined, false, 'dark']
  ])('theme %s with a light system %s resolves to %s', (theme, light, resolved) => {
    expect(splashTheme(theme, light)).toBe(resolved);
  });
});

describe('splash flow', () => {
  it('a server up at once: finish_boot once, "Ready"; a later stage event changes nothing', async () => {
    const h = harness();
    h.flow.start();
    await settle();
    expect(h.commands.filter((c) => c === 'finish_boot')).toHaveLength(1);
    expect(h.flow.get()).toMatchObject({ step: 3, percent: 100, status: { key: 'bootReady' }, failed: false });
    h.emit({ stage: 'binding', message: null });
    expect(h.flow.get().percent).toBe(100);
  });

  it('a health route that never answers: 240 tries 250 ms apart, failed, no finish_boot', async () => {
    const probe = vi.fn(async () => false);
    const h = harness({ probeHealth: probe });
    h.flow.start();
    await settle();
    expect(probe).toHaveBeenCalledTimes(SPLASH_HEALTH_ATTEMPTS);
    expect(h.sleeps.filter((ms) => ms === SPLASH_HEALTH_GAP_MS)).toHaveLength(SPLASH_HEALTH_ATTEMPTS);
    expect(h.flow.get()).toMatchObject({ failed: true, status: { key: 'bootError' }, waitingForLater: false });
    expect(h.commands).not.toContain('finish_boot');
  });

  it('a mandatory update installs at once and the page waits for the restart', async () => {
    const install = vi.fn(async (/** @type {any} */ progress) => {
      progress(-1);
      progress(50);
      return true;
    });
    const h = harness({
      checkForUpdate: async () => ({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: '', mandatory: true }),
      installUpdate: install
    });
    h.flow.start();
    await settle();
    expect(install).toHaveBeenCalledTimes(1);
    expect(h.flow.get()).toMatchObject({ step: 2, offer: null, percent: 50, status: { key: 'installProgress' } });
    expect(h.deps.providerScan).not.toHaveBeenCalled();
    expect(h.commands).not.toContain('finish_boot');
  });

  it('a mandatory update with nothing left to install goes on to the scan', async () => {
    const h = harness({
      checkForUpdate: async () => ({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: '', mandatory: true }),
      installUpdate: async () => false
    });
    h.flow.start();
    await settle();
    expect(h.commands.filter((c) => c === 'finish_boot')).toHaveLength(1);
  });

  it('"Update now" on an offer installs; a failure offers "Later", which scans and finishes', async () => {
    const h = harness({
      checkForUpdate: async () => ({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: '', mandatory: false }),
      installUpdate: async () => {
        throw 'signature mismatch';
      },
      scans: [{ total: 1, done: 0, pending: ['Ollama'], finished: false }, { total: 1, done: 1, pending: [], finished: true }]
    });
    h.flow.start();
    await settle();
    expect(h.flow.get().offer?.version).toBe('0.1.62');
    h.flow.updateNow();
    await settle();
    expect(h.flow.get()).toMatchObject({ failed: true, waitingForLater: true, detail: 'signature mismatch', offer: null });
    h.flow.later();
    await settle();
    expect(h.commands.filter((c) => c === 'finish_boot')).toHaveLength(1);
    expect(h.flow.get()).toMatchObject({ failed: false, detail: { key: 'bootWaitingFor' }, step: 3 });
    expect(h.flow.get().status).toEqual({ key: 'bootProviders', params: { done: 0, total: 1 } });
  });

  it.each([
    [{ locale: 'tr', theme: 'system' }, false, 'tr', ['light']],
    [{ locale: 'tr-TR', theme: 'dark' }, false, 'en', ['dark']],
    [null, true, 'en', []]
  ])('settings %o (failing: %s) give locale %s and themes %o', async (settings, fail, locale, themes) => {
    const h = harness({ settings, settingsFail: fail, systemLight: true });
    h.flow.start();
    await settle();
    expect(h.flow.get().locale).toBe(locale);
    expect(h.themes).toEqual(themes);
  });

  it('a failing scan request ends the scan; the page still finishes', async () => {
    const h = harness();
    h.deps.providerScan.mockRejectedValue(new Error('HTTP 500'));
    h.flow.start();
    await settle();
    expect(h.commands.filter((c) => c === 'finish_boot')).toHaveLength(1);
  });
});
