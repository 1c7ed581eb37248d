// The shell in the application's main window (the fake page bridge) against the real server,
// with the dashboard built for the test update host: boot after a reload, a "ready" event during
// the update step, window size saving, the version footer, the update notice and its install.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  bridgeCalls,
  emitBridgeEvent,
  installFakeBridge,
  launchBrowser,
  screenshot,
  startBackend,
  until
} from '../harness/index.mjs';
import { prepareUpdateHostBinary, RELEASE_URL } from './update-host.mjs';

// A wait that only catches a hang: on a machine at load 16 or more a page load or a boot step
// takes many seconds, so every such wait (the server's start, locators, polls) allows 120 s.
const HANG_MS = 120_000;

const UPDATE = { version: '0.1.62', currentVersion: '0.1.61', body: 'Faster starts.', date: '2026-12-01', rawJson: {} };

const count = (/** @type {import('playwright-core').Page} */ page, /** @type {string} */ selector) =>
  page.locator(selector).count();

/** Records every text the update notice's button and the boot screen's status line show. */
function recordTexts() {
  const seen = /** @type {string[]} */ ([]);
  const note = () => {
    for (const sel of ['.update-notice .btn-primary', '.boot-status']) {
      const text = document.querySelector(sel)?.textContent?.trim();
      if (text && seen.at(-1) !== text) seen.push(text);
    }
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  Object.defineProperty(window, '__seenTexts', { value: seen });
}

describe('shell in the main window', () => {
  /** @type {{ binary: string, cleanup: () => void }} */
  let prepared;
  /** @type {Awaited<ReturnType<typeof startBackend>>} */
  let backend;
  /** @type {import('playwright-core').Browser} */
  let browser;

  before(async () => {
    prepared = prepareUpdateHostBinary();
    backend = await startBackend({ binary: prepared.binary, timeoutMs: HANG_MS });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await backend?.stop();
    prepared?.cleanup();
  });

  /**
   * A main-window page with the fake bridge and a route fixture answering the release
   * description (`release`: its body, or a function handling the route).
   * @param {import('./../harness/fake-bridge.mjs').FakeBridgeScript} bridge
   * @param {string | ((route: import('playwright-core').Route) => unknown)} [release]
   */
  async function mainWindow(bridge, release = '{"mandatory":false}') {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    context.setDefaultTimeout(HANG_MS);
    // The shell's build updates itself (direct_distribution answers true).
    await installFakeBridge(context, { ...bridge, answers: { direct_distribution: true, ...bridge.answers } });
    await context.addInitScript(recordTexts);
    const releases = /** @type {string[]} */ ([]);
    await context.route(RELEASE_URL, (route) => {
      releases.push(route.request().url());
      if (typeof release === 'function') return release(route);
      return route.fulfill({ status: 200, contentType: 'application/json', body: release });
    });
    const page = await context.newPage();
    const scans = /** @type {string[]} */ ([]);
    page.on('request', (r) => {
      if (r.url().endsWith('/api/boot/providers')) scans.push(r.url());
    });
    return { page, scans, releases };
  }

  const notes = (/** @type {number} */ n) => 'n'.repeat(n);

  test('a reload after boot shows no boot screen, waits for no providers, checks for updates once', async () => {
    const { page, scans } = await mainWindow({ answers: { boot_complete: true } });
    await page.goto(`${backend.url}/`);
    await page.locator('.shell-rail').waitFor();
    await page.reload();
    await page.locator('.shell-rail').waitFor();
    await page.locator('.shell-footer').waitFor();
    assert.equal(await page.locator('.shell-footer').textContent(), 'Lumivane 0.1.61');
    await page.waitForTimeout(500);
    assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).__seenTexts), []);
    assert.deepEqual(scans, []);
    assert.equal((await bridgeCalls(page, 'plugin:updater|check')).length, 1);
    assert.equal((await bridgeCalls(page, 'boot_complete')).length, 1);
    await page.context().close();
  });

  test('a "ready" event during the update step starts no second finish', async () => {
    /** @type {(() => void) | null} */
    let release = null;
    const { page } = await mainWindow({ update: UPDATE }, (route) => {
      release = () => route.fulfill({ status: 200, contentType: 'application/json', body: '{"mandatory":false}' });
    });
    await page.goto(`${backend.url}/`);
    await until(async () => release !== null, 'the held release description', HANG_MS);
    await until(async () => (await page.locator('.boot-status').textContent()) === 'Checking for updates…', 'the update step', HANG_MS);
    assert.equal(await page.locator('.boot-step').textContent(), 'Step 2/3');
    await emitBridgeEvent(page, 'boot-progress', { stage: 'ready', message: null });
    await emitBridgeEvent(page, 'boot-progress', { stage: 'ready', message: null });
    await page.waitForTimeout(200);
    assert.equal((await bridgeCalls(page, 'plugin:updater|check')).length, 1);
    /** @type {any} */ (release)();
    await page.locator('.shell-rail').waitFor();
    // The optional update stays on offer under the title bar.
    await page.locator('.update-notice').waitFor();
    assert.equal((await bridgeCalls(page, 'plugin:updater|check')).length, 1);
    await page.context().close();
  });

  test('three resizes within 800 ms save the window size once, in logical pixels', async () => {
    const { page } = await mainWindow({
      answers: { boot_complete: true },
      window: { width: 1023.5, height: 700, scale: 2, maximized: false }
    });
    await page.addInitScript(() => {
      /** @type {any} */ (window).__resizes = 0;
      addEventListener('resize', () => /** @type {any} */ (window).__resizes++);
    });
    const resizes = () => page.evaluate(() => /** @type {number} */ (/** @type {any} */ (window).__resizes));
    await page.clock.install();
    await page.goto(`${backend.url}/`);
    await page.locator('.shell-rail').waitFor();
    // Time moves only when the test says so (a jump ahead first: pausing cannot go back): the
    // three resizes come within the page's 800 ms however long each takes here.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    for (const width of [1000, 1100, 1200]) {
      const seen = await resizes();
      await page.setViewportSize({ width, height: 760 });
      await until(async () => (await resizes()) > seen, `the page's resize to ${width}`, HANG_MS);
    }
    await page.clock.runFor(799);
    assert.deepEqual(await bridgeCalls(page, 'save_window_size'), [], 'saved before 800 ms had passed');
    await page.clock.runFor(1);
    await until(async () => (await bridgeCalls(page, 'save_window_size')).length > 0, 'the save', HANG_MS);
    await page.clock.runFor(2000);
    await page.waitForTimeout(200);
    const saves = await bridgeCalls(page, 'save_window_size');
    assert.deepEqual(
      saves.map((c) => c.args),
      [{ width: 1023.5, height: 700, maximized: false }]
    );
    await page.context().close();
  });

  test('the update notice: optional when "mandatory" is the text "true", dismissible', async () => {
    const { page, releases } = await mainWindow(
      { answers: { boot_complete: true }, update: { ...UPDATE, body: `  ${notes(140)}  ` } },
      '{"mandatory":"true"}'
    );
    await page.goto(`${backend.url}/`);
    const notice = page.locator('.update-notice');
    await notice.waitFor();
    assert.equal(releases.length, 1);
    assert.match(await notice.locator('strong').textContent() ?? '', /^Update available: 0\.1\.62$/);
    assert.equal(await count(page, '.update-notice-required'), 0);
    assert.equal(await notice.locator('.update-notice-notes').textContent(), notes(140));
    await screenshot(page, 'shell-update-notice');
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    await until(async () => (await count(page, '.update-notice')) === 0, 'the dismissed notice', HANG_MS);
    await page.context().close();
  });

  test('the update notice: mandatory when "mandatory" is true, not dismissible, notes cut at 140', async () => {
    const { page } = await mainWindow(
      { answers: { boot_complete: true }, update: { ...UPDATE, body: notes(141) } },
      '{"mandatory":true}'
    );
    await page.goto(`${backend.url}/`);
    const notice = page.locator('.update-notice');
    await notice.waitFor();
    assert.equal(await notice.locator('.update-notice-required').textContent(), 'Required update');
    assert.equal(await count(page, '.update-notice-dismiss'), 0);
    assert.equal(await notice.locator('.update-notice-notes').textContent(), `${notes(140)}…`);
    await page.context().close();
  });

  test('installing from the notice shows the progress, then relaunches', async () => {
    const { page } = await mainWindow({
      answers: { boot_complete: true },
      update: UPDATE,
      downloadEvents: [
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 5 } },
        { event: 'Started', data: { contentLength: 100 } },
        { event: 'Progress', data: { chunkLength: 42 } },
        { event: 'Finished' }
      ]
    });
    await page.goto(`${backend.url}/`);
    await page.locator('.update-notice .btn-primary').click();
    await until(async () => (await bridgeCalls(page, 'plugin:process|restart')).length === 1, 'the relaunch', HANG_MS);
    const seen = await page.evaluate(() => /** @type {any} */ (window).__seenTexts);
    // In this order (other texts may come between): idle, size unknown, 42 of 100, downloaded.
    let at = -1;
    for (const expected of ['Install and relaunch', 'Downloading…', '42%', 'Installing…']) {
      at = seen.indexOf(expected, at + 1);
      assert.ok(at >= 0, `${expected} in ${JSON.stringify(seen)}`);
    }
    await page.context().close();
  });

  test('an unreachable update service counts as no update: the boot goes on', async () => {
    const { page, releases } = await mainWindow({ errors: { 'plugin:updater|check': 'Network unreachable' } });
    await page.goto(`${backend.url}/`);
    await page.locator('.shell-rail').waitFor();
    assert.equal(await count(page, '.update-notice'), 0);
    assert.equal(releases.length, 0);
    await page.context().close();
  });

  test('a failed mandatory install at boot offers Retry', async () => {
    const { page } = await mainWindow({ update: UPDATE, downloadError: 'disk full' }, '{"mandatory":true}');
    await page.goto(`${backend.url}/`);
    const retry = page.getByRole('button', { name: 'Retry' });
    await retry.waitFor();
    assert.equal(await page.locator('.boot-status').textContent(), 'disk full');
    await screenshot(page, 'shell-boot-update-error');
    await retry.click();
    await until(async () => (await bridgeCalls(page, 'plugin:updater|download_and_install')).length === 2, 'the retried install', HANG_MS);
    await retry.waitFor();
    assert.equal(await count(page, '.shell-rail'), 0);
    await page.context().close();
  });
});
