import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bridgeCalls, screenshot, startDashboard } from '../harness/index.mjs';

/** @param {import('playwright-core').Page} page */
const themeOf = (page) => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themePref]);

describe('dashboard page foundation', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    // other.test reaches the same server under a name that is not one of ours.
    dash = await startDashboard({ browserArgs: ['--host-resolver-rules=MAP other.test 127.0.0.1'] });
  });
  after(async () => {
    await dash?.stop();
  });

  test('a desktop page from 127.0.0.1 takes its own origin; one from another origin asks get_api_base', async () => {
    const own = await dash.newPage({ bridge: { apiBase: dash.backend.url } });
    await own.goto(`${dash.backend.url}/`);
    await own.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    await own.waitForTimeout(300);
    assert.deepEqual(await bridgeCalls(own, 'get_api_base'), []);
    await own.context().close();

    const other = await dash.newPage({ bridge: { apiBase: `${dash.backend.url}/` } });
    /** @type {string[]} */
    const apiHosts = [];
    other.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/api/')) apiHosts.push(u.host);
    });
    // The theme is set before the page asks anything of the API: wait for its first request.
    const firstApiRequest = other.waitForRequest((r) => new URL(r.url()).pathname.startsWith('/api/'));
    await other.goto(`http://other.test:${dash.backend.port}/`);
    await other.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    await firstApiRequest;
    const asked = await bridgeCalls(other, 'get_api_base');
    assert.equal(asked.length, 1);
    assert.ok(apiHosts.length > 0 && apiHosts.every((h) => h === `127.0.0.1:${dash.backend.port}`), apiHosts.join(' '));
    await other.context().close();
  });

  test('the "system" theme follows the emulated colour scheme', async () => {
    const page = await dash.newPage({ colorScheme: 'light' });
    await page.goto(`${dash.backend.url}/`);
    await page.waitForFunction(() => document.documentElement.dataset.themePref === 'system');
    assert.deepEqual(await themeOf(page), ['light', 'system']);
    await screenshot(page, 'foundation-theme-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.deepEqual(await themeOf(page), ['dark', 'system']);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.context().close();
  });

  test('pointer-downs every second send one activity report per 30 s', async () => {
    const page = await dash.newPage();
    /** @type {number} */
    let reports = 0;
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/telemetry/activity') {
        reports += 1;
        assert.equal(r.postData(), '{}');
      }
    });
    // The page notes, on its (installed) clock, when each report leaves.
    await page.addInitScript(() => {
      const sent = (/** @type {any} */ (window).__activitySent = /** @type {number[]} */ ([]));
      const fetch = window.fetch.bind(window);
      window.fetch = (input, init) => {
        if (String(input).endsWith('/api/telemetry/activity')) sent.push(Date.now());
        return fetch(input, init);
      };
    });
    await page.clock.install();
    await page.goto(`${dash.backend.url}/`);
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    // Time moves only when the test says so (a jump ahead first: pausing cannot go back).
    const start = (await page.evaluate(() => Date.now())) + 5000;
    await page.clock.pauseAt(start);
    for (let second = 0; second <= 61; second++) {
      await page.mouse.click(200, 200);
      await page.clock.runFor(1000);
    }
    const sentAt = await page.evaluate(() => /** @type {any} */ (window).__activitySent);
    assert.deepEqual(
      sentAt.map((/** @type {number} */ t) => Math.floor((t - start) / 1000)),
      [0, 30, 60]
    );
    const deadline = Date.now() + 5000;
    while (reports < 3 && Date.now() < deadline) await page.waitForTimeout(25);
    assert.equal(reports, 3);
    await page.context().close();
  });
});
