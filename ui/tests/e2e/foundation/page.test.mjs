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
    await other.goto(`http://other.test:${dash.backend.port}/`);
    await other.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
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
    /** @type {number[]} */
    const reports = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/telemetry/activity') {
        reports.push(Date.now());
        assert.equal(r.postData(), '{}');
      }
    });
    await page.clock.install();
    await page.goto(`${dash.backend.url}/`);
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    /** @type {number[]} */
    const seenAt = [];
    for (let second = 0; second <= 61; second++) {
      const before = reports.length;
      await page.mouse.click(200, 200);
      await page.waitForTimeout(20);
      if (reports.length > before) seenAt.push(second);
      await page.clock.runFor(1000);
    }
    await page.waitForTimeout(200);
    assert.deepEqual(seenAt, [0, 30, 60]);
    assert.equal(reports.length, 3);
    await page.context().close();
  });
});
