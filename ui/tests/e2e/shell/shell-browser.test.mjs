// The shell in a plain browser tab against the real server: boot screen steps, the provider
// wait, the setup redirect, navigation, the theme toggle, exit and the servers pill.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, startBackend, startDashboard, until } from '../harness/index.mjs';

const text = (/** @type {import('playwright-core').Page} */ page, /** @type {string} */ selector) =>
  page.locator(selector).first().textContent({ timeout: 5000 });

/** The scan answer a route fixture holds the provider wait on. */
const scan = (/** @type {object} */ over) => JSON.stringify({ total: 2, done: 1, pending: ['LM Studio'], finished: false, ...over });

describe('shell in a browser', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ settings: { theme: 'dark' } });
  });
  after(async () => {
    await dash?.stop();
  });

  test('boot screen: waiting for the server, then the provider wait, then the shell', async () => {
    const page = await dash.newPage();
    let healthy = false;
    /** @type {string} */
    let scanBody = scan({});
    await page.route('**/api/health', (route) =>
      healthy ? route.continue() : route.fulfill({ status: 503, body: 'starting' })
    );
    await page.route('**/api/boot/providers', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: scanBody })
    );
    await page.goto(`${dash.backend.url}/`);
    await until(async () => (await page.locator('.boot-screen').count()) === 1, 'the boot screen');
    assert.equal(await text(page, '.boot-step'), 'Step 1/2');
    assert.equal(await text(page, '.boot-status'), 'Waiting for server…');
    assert.equal(await page.locator('#boot-shell').count(), 0);
    await screenshot(page, 'shell-boot-waiting');

    healthy = true;
    await until(async () => (await text(page, '.boot-step')) === 'Step 2/2', 'step 2');
    await until(async () => (await text(page, '.boot-status')) === 'Connecting to providers… 1/2', 'the provider count');
    assert.equal(await text(page, '.boot-detail'), 'Waiting for: LM Studio');
    assert.equal(await page.locator('.boot-track').getAttribute('aria-valuenow'), '50');
    await screenshot(page, 'shell-boot-providers');

    scanBody = scan({ total: 5, done: 0, pending: ['A', 'B', 'C', 'D', 'E'] });
    await until(async () => (await text(page, '.boot-detail')) === 'Waiting for: A, B, C +2', 'five pending');
    scanBody = scan({ total: 0, done: 0, pending: [] });
    await until(async () => (await page.locator('.boot-fill-indeterminate').count()) === 1, 'the indeterminate bar');
    assert.equal(await page.locator('.boot-track').getAttribute('aria-valuenow'), null);
    assert.equal(await page.locator('.boot-detail').count(), 0);

    scanBody = scan({ done: 2, pending: [], finished: true });
    await until(async () => (await page.locator('.shell-rail').count()) === 1, 'the shell');
    assert.equal(await page.locator('.boot-screen').count(), 0);
    // A browser tab has no version footer and no update notice.
    assert.equal(await page.locator('.shell-footer').count(), 0);
    await page.context().close();
  });

  test('navigation: a prefix counts for the section, "/" only for itself; a screen report per path', async () => {
    const page = await dash.newPage();
    /** @type {any[]} */
    const screens = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/telemetry/screen')) screens.push(JSON.parse(r.postData() ?? 'null'));
    });
    await page.goto(`${dash.backend.url}/modelsx`);
    await page.locator('.shell-rail').waitFor();
    const active = () => page.locator('.rail-button.active').getAttribute('href');
    assert.equal(await active(), '/models');
    assert.equal(await text(page, '.subnav-title'), 'Models');
    assert.deepEqual(await page.locator('.subnav-item').allTextContents(), ['Installed', 'Search & Download']);
    await page.locator('.rail-button[href="/"]').click();
    await until(async () => (await active()) === '/', 'the dashboard entry');
    assert.equal(await page.locator('.rail-button.active').count(), 1);
    await page.locator('.rail-button[href="/settings"]').click();
    await until(async () => (await page.locator('.subnav-item').count()) === 5, 'the settings sections');
    // A change of the query alone is no new screen.
    await page.locator('.subnav-item', { hasText: 'Updates' }).click();
    await until(() => page.url().endsWith('/settings?s=updates'), 'the updates section');
    await page.waitForTimeout(200);
    assert.deepEqual(
      screens.map((r) => r.path),
      ['/modelsx', '/', '/settings']
    );
    assert.ok(screens.every((r) => Number.isInteger(r.width) && Number.isInteger(r.height)), JSON.stringify(screens));
    await page.context().close();
  });

  test('the boot\'s health and settings reads send the API client\'s Content-Type', async () => {
    const page = await dash.newPage();
    /** @type {{ path: string, type: string | undefined }[]} */
    const reads = [];
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (path === '/api/health' || path === '/api/settings') reads.push({ path, type: r.headers()['content-type'] });
    });
    await page.goto(`${dash.backend.url}/models`);
    await page.locator('.shell-rail').waitFor();
    // The boot probes the health and reads the settings for its setup check; the live channel
    // reads both through the API client.
    await until(() => reads.filter((r) => r.path === '/api/settings').length >= 2, 'both settings reads');
    assert.ok(reads.filter((r) => r.path === '/api/health').length >= 2, JSON.stringify(reads));
    assert.deepEqual(reads.filter((r) => r.type !== 'application/json'), []);
    await page.context().close();
  });

  test('the router re-reads its build stamp when the window regains focus or becomes visible', async () => {
    const page = await dash.newPage();
    let versionChecks = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/_app/version.json') versionChecks += 1;
    });
    await page.goto(`${dash.backend.url}/`);
    await page.locator('.shell-rail').waitFor();
    const checks = versionChecks;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => versionChecks === checks + 1, 'a check on focus');
    const setVisibility = (/** @type {string} */ state) =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await setVisibility('hidden');
    await setVisibility('visible');
    await until(() => versionChecks === checks + 2, 'a check on becoming visible');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => versionChecks === checks + 3, 'a check on the next focus');
    await page.context().close();
  });

  test('theme toggle: dark → light → system → dark, each PUT differing from the server only in theme', async () => {
    const page = await dash.newPage();
    /** @type {any[]} */
    const puts = [];
    page.on('request', (r) => {
      if (r.method() === 'PUT' && r.url().endsWith('/api/settings')) puts.push(JSON.parse(r.postData() ?? 'null'));
    });
    await page.goto(`${dash.backend.url}/`);
    await page.locator('.shell-rail').waitFor();
    await until(async () => (await page.locator('html').getAttribute('data-theme-pref')) === 'dark', 'the dark theme');
    await page.locator('.servers-pill-button').waitFor();
    await screenshot(page, 'shell-dark');

    for (const [i, theme] of ['light', 'system', 'dark'].entries()) {
      const before = await (await fetch(`${dash.backend.url}/api/settings`)).json();
      await page.locator('.theme-toggle').click();
      await until(() => puts.length === i + 1, `PUT ${i + 1}`);
      await until(async () => (await (await fetch(`${dash.backend.url}/api/settings`)).json()).theme === theme, `saved ${theme}`);
      assert.deepEqual(puts[i], { ...before, theme });
      assert.equal(await page.locator('.theme-toggle').getAttribute('data-theme-pref'), theme);
      if (theme === 'light') {
        assert.equal(await page.locator('html').getAttribute('data-theme'), 'light');
        await screenshot(page, 'shell-light');
      }
    }
    await page.context().close();
  });

  test('the servers pill opens on hover and closes 300 ms after leaving, on Escape, or on a click when a click opened it', async () => {
    const page = await dash.newPage();
    // The page's clock runs on its own until paused, once the shell is up.
    await page.clock.install();
    await page.goto(`${dash.backend.url}/`);
    const pill = page.locator('.servers-pill-button');
    await pill.waitFor();
    // Pause a while ahead of the page's own time, so a slow round trip never asks for the past.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    await pill.hover();
    await page.locator('.servers-dropdown').waitFor();
    assert.deepEqual(await page.locator('.servers-row strong').allTextContents(), ['Lumivane server', 'Ollama', 'LM Studio']);
    assert.equal(await pill.getAttribute('aria-expanded'), 'true');
    await page.mouse.move(640, 500);
    await page.clock.runFor(299);
    assert.equal(await page.locator('.servers-dropdown').count(), 1);
    await page.clock.runFor(1);
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed after 300 ms');

    // Leaving and coming back within 300 ms keeps it open.
    await pill.hover();
    await page.mouse.move(640, 500);
    await page.clock.runFor(200);
    await pill.hover();
    await page.clock.runFor(400);
    assert.equal(await page.locator('.servers-dropdown').count(), 1);
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed by Escape');

    // The click that follows a hover-open keeps the menu open; a click closes it only when a
    // click opened it.
    await page.mouse.move(640, 500);
    await page.clock.runFor(300);
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed after leaving');
    await pill.hover();
    await page.locator('.servers-dropdown').waitFor();
    await pill.click();
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.servers-dropdown').count(), 1, 'open after the click that follows the hover');
    assert.equal(await pill.getAttribute('aria-expanded'), 'true');
    await pill.click();
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed by the second click');
    await pill.click();
    await page.locator('.servers-dropdown').waitFor();
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed by Escape again');

    // A click outside closes.
    await pill.click();
    await page.mouse.move(640, 500);
    await page.locator('.servers-dropdown').waitFor();
    await page.mouse.click(640, 500);
    await until(async () => (await page.locator('.servers-dropdown').count()) === 0, 'closed by an outside click');
    await page.context().close();
  });

  test('in a browser, Open in App opens the origin in a new tab and Exit asks, unloads every model and says so', async () => {
    const page = await dash.newPage();
    await page.goto(`${dash.backend.url}/`);
    await page.locator('.rail-exit').waitFor();
    const tab = page.context().waitForEvent('page');
    await page.getByRole('button', { name: 'Open in App' }).click();
    const opened = await tab;
    await until(() => opened.url() !== 'about:blank', 'the new tab to load');
    assert.equal(new URL(opened.url()).origin, dash.backend.url);
    await opened.close();
    // Exit asks first; a refusal unloads nothing, a yes unloads every model and says so.
    /** @type {string[]} */
    const unloads = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/models/unload-all')) unloads.push(r.url());
    });
    /** @type {string[]} */
    const questions = [];
    page.once('dialog', (d) => (questions.push(`${d.type()} ${d.message()}`), d.dismiss()));
    await page.locator('.rail-exit').click();
    await until(() => questions.length === 1, 'the question');
    page.once('dialog', (d) => (questions.push(`${d.type()} ${d.message()}`), d.accept()));
    await page.locator('.rail-exit').click();
    await page
      .locator('.toast', { hasText: 'All models unloaded. Lumivane keeps running; you can close this tab.' })
      .waitFor({ timeout: 10000 });
    assert.deepEqual(questions, ['confirm Unload all models?', 'confirm Unload all models?']);
    assert.equal(unloads.length, 1);
    await page.context().close();
  });
});

describe('first run in a browser', () => {
  /** @type {Awaited<ReturnType<typeof startBackend>>} */
  let backend;
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ ollama: false, lmstudio: false });
    backend = await startBackend({ settings: { setup_complete: false } });
  });
  after(async () => {
    await backend?.stop();
    await dash?.stop();
  });

  test('"/models" goes to "/setup"; "/setup" stays and shows no shell', async () => {
    const page = await dash.newPage();
    await page.goto(`${backend.url}/models`);
    await until(() => new URL(page.url()).pathname === '/setup', 'the setup redirect');
    await until(async () => (await page.locator('.boot-screen').count()) === 0, 'boot to end');
    for (const part of ['.shell-rail', '.shell-subnav', '.shell-titlebar']) {
      assert.equal(await page.locator(part).count(), 0, part);
    }

    await page.goto(`${backend.url}/setup`);
    await until(async () => (await page.locator('.boot-screen').count()) === 0, 'boot to end on /setup');
    await page.waitForTimeout(300);
    assert.equal(new URL(page.url()).pathname, '/setup');
    assert.equal(await page.locator('.shell-rail').count(), 0);
    await page.context().close();
  });
});
