// The splash page in the splash window (the fake page bridge) against the real server: the three
// steps, the boot stages, the update offer and a failed install, the provider scan's texts, the
// locale rule and a start whose server never answers. Scan states the real server cannot be held
// in (a scan with nothing counted yet, providers still pending at a chosen moment) come from a
// route fixture on /api/boot/providers; everything else is the server's own answer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  axeFindings,
  bridgeCalls,
  emitBridgeEvent,
  installFakeBridge,
  launchBrowser,
  screenshot,
  startBackend,
  until
} from '../harness/index.mjs';

const UPDATE = { version: '0.1.62', currentVersion: '0.1.61', body: '', date: '2026-12-01', rawJson: {} };
const SETTINGS = { locale: 'en', theme: 'dark' };

describe('splash page', () => {
  /** @type {Awaited<ReturnType<typeof startBackend>>} */
  let backend;
  /** @type {import('playwright-core').Browser} */
  let browser;

  before(async () => {
    backend = await startBackend();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
  });

  /**
   * The splash page in a window of the splash's size with the fake bridge.
   * @param {import('../harness/fake-bridge.mjs').FakeBridgeScript} [bridge]
   * @param {{ viewport?: { width: number, height: number }, colorScheme?: 'dark' | 'light', before?: (page: import('playwright-core').Page) => Promise<void> }} [options]
   */
  async function splash(bridge = {}, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport ?? { width: 340, height: 400 },
      colorScheme: options.colorScheme ?? 'dark'
    });
    await installFakeBridge(context, {
      ...bridge,
      answers: { get_app_settings: SETTINGS, finish_boot: null, ...bridge.answers }
    });
    const page = await context.newPage();
    await options.before?.(page);
    await page.goto(`${backend.url}/splash`);
    return page;
  }

  const text = async (/** @type {import('playwright-core').Page} */ page, /** @type {string} */ selector) =>
    ((await page.locator(selector).textContent()) ?? '').trim();
  const bar = (/** @type {import('playwright-core').Page} */ page) =>
    page.locator('.splash-track').getAttribute('data-percent');
  const finishes = async (/** @type {import('playwright-core').Page} */ page) => (await bridgeCalls(page, 'finish_boot')).length;
  const buttons = async (/** @type {import('playwright-core').Page} */ page) =>
    (await page.locator('.splash-actions button').allTextContents()).map((s) => s.trim());
  const listening = (/** @type {import('playwright-core').Page} */ page) =>
    until(
      () => page.evaluate(() => /** @type {any} */ (window).__fakeBridge.listenerCount('boot-progress') > 0),
      'the boot-progress listener'
    );

  /**
   * Answers the provider scan with `scan.current`, which the test changes as it goes.
   * @param {import('playwright-core').Page} page
   * @param {{ current: object }} scan
   */
  async function scriptScan(page, scan) {
    await page.route('**/api/boot/providers', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(scan.current) })
    );
  }

  test('a server that answers at once: three steps, "Ready", one finish_boot; both themes pass axe', async () => {
    for (const theme of /** @type {const} */ (['dark', 'light'])) {
      const page = await splash({ answers: { get_app_settings: { locale: 'en', theme } } });
      await until(async () => (await finishes(page)) === 1, 'finish_boot');
      assert.equal(await text(page, '.splash-status'), 'Ready');
      assert.equal(await text(page, '.splash-step'), 'Step 3/3');
      assert.equal(await bar(page), '100');
      assert.equal(await text(page, '.splash-version'), 'v0.1.61');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await page.waitForTimeout(300);
      assert.equal(await finishes(page), 1);
      assert.deepEqual(await axeFindings(page), []);
      await screenshot(page, `splash-ready-${theme}`);
      await page.context().close();
    }
  });

  test('the scan: a "binding" after the health check leaves the bar; four pending → three names and "+1"; 0/0 is indeterminate', async () => {
    const scan = { current: { total: 4, done: 0, pending: ['A', 'B', 'C', 'D'], finished: false } };
    const page = await splash({}, { viewport: { width: 1280, height: 720 }, before: (p) => scriptScan(p, scan) });
    await until(async () => (await text(page, '.splash-detail')) === 'Waiting for: A, B, C +1', 'the pending names');
    assert.equal(await text(page, '.splash-status'), 'Connecting to providers… 0/4');
    assert.equal(await text(page, '.splash-step'), 'Step 3/3');
    assert.equal(await bar(page), '0');
    await emitBridgeEvent(page, 'boot-progress', { stage: 'binding', message: null });
    await page.waitForTimeout(300);
    assert.equal(await bar(page), '0');
    assert.equal(await text(page, '.splash-status'), 'Connecting to providers… 0/4');

    scan.current = { total: 0, done: 0, pending: [], finished: false };
    await until(async () => (await bar(page)) === 'indeterminate', 'the indeterminate bar');
    assert.equal(await text(page, '.splash-status'), 'Connecting to providers… 0/0');
    assert.equal(await page.locator('.splash-detail').count(), 0);
    await screenshot(page, 'splash-scan-1280x720');
    assert.equal(await finishes(page), 0);

    scan.current = { total: 4, done: 4, pending: [], finished: true };
    await until(async () => (await finishes(page)) === 1, 'finish_boot after the scan');
    assert.equal(await text(page, '.splash-status'), 'Ready');
    await page.context().close();
  });

  test('an optional update is offered; "Later" goes on to step 3 with the bar at 0 %', async () => {
    const scan = { current: { total: 2, done: 0, pending: ['Ollama', 'LM Studio'], finished: false } };
    const page = await splash(
      { answers: { direct_distribution: true }, update: UPDATE },
      { before: (p) => scriptScan(p, scan) }
    );
    await until(async () => (await buttons(page)).length === 2, 'the offer');
    assert.equal(await text(page, '.splash-status'), 'A new version is ready: v0.1.61 → v0.1.62');
    assert.equal(await text(page, '.splash-step'), 'Step 2/3');
    assert.deepEqual(await buttons(page), ['Later', 'Update now']);
    assert.equal(await page.locator('.splash-track').count(), 0, 'the bar is hidden while the offer shows');
    assert.deepEqual(await axeFindings(page, { impacts: ['critical'] }), []);
    await screenshot(page, 'splash-offer');
    await page.getByRole('button', { name: 'Later' }).click();
    await until(async () => (await text(page, '.splash-step')) === 'Step 3/3', 'step 3');
    assert.equal(await bar(page), '0');
    assert.deepEqual(await buttons(page), []);
    assert.equal((await bridgeCalls(page, 'plugin:updater|download_and_install')).length, 0);
    scan.current = { total: 2, done: 2, pending: [], finished: true };
    await until(async () => (await finishes(page)) === 1, 'finish_boot');
    await page.context().close();
  });

  test('a failing install shows "Update failed" with "Later" alone, which resumes at step 3 and finishes', async () => {
    const page = await splash({ answers: { direct_distribution: true }, update: UPDATE, downloadError: 'disk full' });
    await until(async () => (await buttons(page)).length === 2, 'the offer');
    await page.getByRole('button', { name: 'Update now' }).click();
    await until(async () => (await text(page, '.splash-status')) === 'Update failed', 'the failure');
    assert.equal(await text(page, '.splash-detail'), 'disk full');
    assert.equal(await page.locator('.splash-status.failed').count(), 1);
    assert.deepEqual(await buttons(page), ['Later']);
    assert.equal(await finishes(page), 0);
    await screenshot(page, 'splash-update-failed');
    await page.getByRole('button', { name: 'Later' }).click();
    await until(async () => (await finishes(page)) === 1, 'finish_boot');
    assert.equal(await text(page, '.splash-step'), 'Step 3/3');
    assert.equal(await page.locator('.splash-detail').count(), 0);
    assert.equal(await page.locator('.splash-status.failed').count(), 0);
    assert.notEqual(await text(page, '.splash-status'), 'Ready');
    await page.context().close();
  });

  test('an "error" stage during step 1 stops the flow after the update step with "Later" alone', async () => {
    let open = false;
    const page = await splash(
      {},
      { before: (p) => p.route('**/api/health', (route) => (open ? route.continue() : route.abort())) }
    );
    await listening(page);
    await emitBridgeEvent(page, 'boot-progress', { stage: 'tls', message: null });
    await until(async () => (await text(page, '.splash-status')) === 'Preparing secure connection…', 'the tls stage');
    assert.equal(await bar(page), '50');
    await emitBridgeEvent(page, 'boot-progress', { stage: 'error', message: null });
    await until(async () => (await text(page, '.splash-status')) === 'Startup failed', 'the error stage');
    await emitBridgeEvent(page, 'boot-progress', { stage: 'error', message: 'port 8787 is taken' });
    await until(async () => (await text(page, '.splash-status')) === 'port 8787 is taken', 'the error message');
    open = true;
    await until(async () => (await buttons(page)).length === 1, 'the "Later" button');
    assert.deepEqual(await buttons(page), ['Later']);
    assert.equal(await text(page, '.splash-step'), 'Step 2/3');
    assert.equal(await finishes(page), 0);
    await page.getByRole('button', { name: 'Later' }).click();
    await until(async () => (await finishes(page)) === 1, 'finish_boot');
    await page.context().close();
  });

  test('a settings locale "tr-TR" keeps English; "tr" is Turkish', async () => {
    const en = await splash({ answers: { get_app_settings: { locale: 'tr-TR', theme: 'light' } } });
    await until(async () => (await finishes(en)) === 1, 'finish_boot');
    assert.equal(await text(en, '.splash-status'), 'Ready');
    assert.equal(await en.evaluate(() => document.documentElement.dataset.theme), 'light');
    await en.context().close();
    const tr = await splash({ answers: { get_app_settings: { locale: 'tr', theme: 'system' } } }, { colorScheme: 'light' });
    await until(async () => (await finishes(tr)) === 1, 'finish_boot');
    assert.equal(await text(tr, '.splash-status'), 'Hazır');
    assert.equal(await tr.evaluate(() => document.documentElement.dataset.theme), 'light');
    await tr.context().close();
  });

  test('a server that never answers: 240 tries, "Startup failed", no button, no finish_boot', async () => {
    let tries = 0;
    const page = await splash(
      {},
      {
        before: async (p) => {
          await p.clock.install();
          await p.route('**/api/health', (route) => {
            tries++;
            return route.abort();
          });
        }
      }
    );
    await until(() => tries > 0, 'the first try');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    // Each step of the clock lets one wait between tries run out; a step that came before the
    // page had set its timer is simply followed by another.
    for (let i = 0; i < 2000 && (await text(page, '.splash-status')) !== 'Startup failed'; i++) {
      const seen = tries;
      await page.clock.runFor(250);
      await until(() => tries > seen || tries >= 240, `try ${seen + 1}`, 250).catch(() => {});
    }
    await until(async () => (await text(page, '.splash-status')) === 'Startup failed', 'the failure');
    assert.equal(tries, 240);
    assert.equal(await page.locator('.splash-status.failed').count(), 1);
    assert.deepEqual(await buttons(page), []);
    await page.clock.runFor(5000);
    assert.equal(tries, 240);
    assert.equal(await finishes(page), 0);
    await page.context().close();
  });
});
