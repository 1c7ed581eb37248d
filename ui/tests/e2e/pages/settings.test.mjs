// The settings page against the real server: sections from the address, auto-save (one save
// after a burst, none for an invalid number or a change undone), the network section's token
// and banner, the browser's and the desktop's updates card, a picker near the window's bottom,
// and accessibility in both themes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bridgeCalls, screenshot, startDashboard, until } from '../harness/index.mjs';
import { pageFindings } from './findings.mjs';

/** @typedef {import('playwright-core').Page} Page */

/** PUT /api/settings bodies the page sends. @param {Page} page */
function recordPuts(page) {
  /** @type {any[]} */
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith('/api/settings')) bodies.push(JSON.parse(r.postData() ?? 'null'));
  });
  return bodies;
}

/** @param {Page} page */
const title = async (page) => (await page.locator('.settings-header h1').textContent())?.trim();
/** @param {Page} page */
const saveState = async (page) => (await page.locator('.settings-save-state').textContent())?.trim();

/** @param {Page} page @param {string} path */
async function openSettings(page, path) {
  await page.goto(path);
  await page.locator('.settings-section').waitFor();
}

/** Stops the page's clock once it is up, so tests step the 500 ms save wait exactly. @param {Page} page */
async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 5000);
}

describe('settings page', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ settings: { theme: 'dark', api_token: 'tok-1234' } });
  });
  after(async () => {
    await dash?.stop();
  });

  test('sections: aliases only in the fragment; a browser has no restart button and only the desktop-only update text', async () => {
    const page = await dash.newPage();
    await openSettings(page, `${dash.backend.url}/settings#launch`);
    assert.equal(await title(page), 'Startup & exit');
    assert.equal(await page.locator('.settings-section').getAttribute('data-section'), 'startup');
    await openSettings(page, `${dash.backend.url}/settings?s=launch`);
    assert.equal(await title(page), 'General');
    await openSettings(page, `${dash.backend.url}/settings?s=updates`);
    assert.equal((await page.locator('.settings-updates').innerText()).trim(), 'Updates are available in the desktop app.');
    await page.locator('.subnav-item', { hasText: 'Startup & exit' }).click();
    await until(async () => (await title(page)) === 'Startup & exit', 'the startup section');
    await page.locator('.settings-select-wide .ui-select').click();
    await page.getByRole('option', { name: 'Browser', exact: true }).click();
    await page.locator('.settings-banner').waitFor();
    assert.equal(await page.locator('.settings-restart').count(), 0);
    await until(() => dash.backend.readSettings().launch.open_browser === true, 'the launch mode saved');
    assert.equal(dash.backend.readSettings().launch.open_app, false);
    await page.context().close();
  });

  test('three theme changes within 500 ms: the theme changes at once each time, one save with the last; a window size saved meanwhile survives', async () => {
    const page = await dash.newPage({ bridge: {} });
    await page.clock.install();
    await openSettings(page, `${dash.backend.url}/settings?s=general`);
    await pauseClock(page);
    const puts = recordPuts(page);
    await fetch(`${dash.backend.url}/api/settings`)
      .then((r) => r.json())
      .then((current) =>
        fetch(`${dash.backend.url}/api/settings`, {
          method: 'PUT',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ ...current, window_width: 1234 })
        })
      );
    const pref = () => page.locator('html').getAttribute('data-theme-pref');
    for (const [label, value] of [['Light', 'light'], ['Dark', 'dark'], ['System', 'system']]) {
      await page.getByRole('button', { name: label, exact: true }).click();
      assert.equal(await pref(), value);
      await page.clock.runFor(100);
    }
    assert.equal(puts.length, 0);
    await page.clock.runFor(500);
    await until(async () => (await saveState(page)) === 'Saved', `saved (${JSON.stringify(puts.map((p) => p.theme))}, ${await saveState(page)})`);
    assert.equal(puts.length, 1);
    assert.equal(puts[0].theme, 'system');
    const saved = dash.backend.readSettings();
    assert.equal(saved.theme, 'system');
    assert.equal(saved.window_width, 1234, 'kept');
    assert.equal((await bridgeCalls(page, 'save_app_settings')).length, 1);
    await page.clock.runFor(1800);
    await until(async () => (await saveState(page)) === '', '"Saved" gone after 1.8 s');

    // The rail's theme toggle and the page agree (system → dark).
    await page.locator('.shell-rail .rail-footer button').first().click();
    await until(async () => (await page.locator('.segment.active').textContent())?.trim() === 'Dark', 'the page following the rail');
    await page.context().close();
  });

  test('an emptied context length stops the save until a number is back', async () => {
    const page = await dash.newPage();
    await page.clock.install();
    await openSettings(page, `${dash.backend.url}/settings?s=models`);
    await pauseClock(page);
    const puts = recordPuts(page);
    const field = page.getByLabel('Context length');
    await field.fill('');
    await page.clock.runFor(600);
    await until(async () => (await saveState(page)) === 'Enter a valid number to save.', 'the invalid state');
    assert.equal(puts.length, 0);
    await field.fill('4096');
    await page.clock.runFor(600);
    await until(() => dash.backend.readSettings().model_defaults.context_length === 4096, 'saved');
    // The file can be written before the browser's report of the request reaches this test.
    await until(() => puts.length > 0, 'the save reported by the browser');
    assert.equal(puts.length, 1);
    await page.context().close();
  });

  test('LAN on shows the masked token at once (reveal and copy work); on and off again before the save: no banner, no save', async () => {
    const page = await dash.newPage();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: dash.backend.url });
    await page.clock.install();
    await openSettings(page, `${dash.backend.url}/settings?s=network`);
    await pauseClock(page);
    const puts = recordPuts(page);
    const lan = page.locator('.settings-row', { hasText: 'Serve on local network' }).locator('label.switch');
    await lan.click();
    const token = page.locator('#settings-token');
    await token.waitFor();
    assert.equal(await token.getAttribute('type'), 'password');
    assert.equal(await token.inputValue(), 'tok-1234');
    await page.locator('.settings-banner').waitFor();
    await page.getByRole('button', { name: 'Show token' }).click();
    assert.equal(await token.getAttribute('type'), 'text');
    await page.getByRole('button', { name: 'Copy: API token' }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'tok-1234', 'the token copied');
    await screenshot(page, 'settings-network-token');

    await lan.click();
    assert.equal(await page.locator('.settings-banner').count(), 0);
    assert.equal(await token.count(), 0);
    await page.clock.runFor(600);
    await page.evaluate(() => 0);
    assert.equal(puts.length, 0);
    await page.context().close();
  });

  test('desktop: the restart button in the banner, and the updates card checks and installs with progress', async () => {
    const page = await dash.newPage({
      bridge: { answers: { direct_distribution: true }, update: { available: true, version: '9.9.9', body: 'Faster.' }, version: '1.2.3' }
    });
    await openSettings(page, `${dash.backend.url}/settings?s=updates`);
    await until(async () => (await page.locator('.settings-updates .settings-row-hint').textContent()) === '1.2.3', 'the version');
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.__progressSeen = [];
      new MutationObserver(() => {
        const text = document.querySelector('.settings-progress')?.textContent?.trim();
        if (text && w.__progressSeen.at(-1) !== text) w.__progressSeen.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.locator('.settings-update-card').waitFor();
    assert.match(await page.locator('.settings-update-card').innerText(), /Update available: 9\.9\.9[\s\S]*Faster\./);
    await page.locator('.settings-install').click();
    await until(async () => (await bridgeCalls(page, 'plugin:process|restart')).length === 1, 'the restart');
    const seen = await page.evaluate(() => /** @type {any} */ (window).__progressSeen);
    assert.ok(seen.includes('50%') || seen.includes('0%') || seen.includes('Downloading…'), `progress shown: ${JSON.stringify(seen)}`);

    await page.locator('.subnav-item', { hasText: 'Network & API' }).click();
    await page.locator('.settings-row', { hasText: 'Serve on local network' }).locator('label.switch').click();
    await page.locator('.settings-banner .settings-restart').waitFor();
    await page.context().close();
  });

  test('a picker near the window’s bottom opens upward, at most 280 px, and closes on a page scroll, not a list scroll', async () => {
    const page = await dash.newPage();
    await page.setViewportSize({ width: 1280, height: 220 });
    await openSettings(page, `${dash.backend.url}/settings?s=startup`);
    const button = page.locator('.settings-select-wide .ui-select');
    await page.locator('.shell-scroll').evaluate((el) => (el.scrollTop = 0));
    const box = await button.boundingBox();
    assert.ok(box && 220 - (box.y + box.height) < 160, `near the bottom: ${JSON.stringify(box)}`);
    await button.click();
    const menu = page.locator('.ui-select-menu');
    await menu.waitFor();
    const list = await menu.boundingBox();
    assert.ok(list && box && list.y + list.height <= box.y, `above the button: ${JSON.stringify({ list, box, now: await button.boundingBox() })}`);
    assert.ok(list && list.height <= 280);
    await menu.evaluate((el) => el.dispatchEvent(new Event('scroll')));
    assert.equal(await menu.count(), 1, 'a scroll inside the list keeps it open');
    await page.locator('.shell-scroll').evaluate((el) => {
      el.scrollTop = 40;
      el.dispatchEvent(new Event('scroll'));
    });
    await until(async () => (await menu.count()) === 0, 'closed by the page scroll');
    await page.context().close();
  });

  test('every section in both themes at 1280 × 720: no serious or critical accessibility finding', async () => {
    for (const colorScheme of /** @type {const} */ (['dark', 'light'])) {
      const page = await dash.newPage({ colorScheme, bridge: { answers: { direct_distribution: true } } });
      await page.setViewportSize({ width: 1280, height: 720 });
      await page.route('**/api/settings', (route) =>
        route.request().method() === 'GET'
          ? route.fetch().then(async (r) => route.fulfill({ response: r, json: { ...(await r.json()), theme: colorScheme, serve_on_lan: true } }))
          : route.continue()
      );
      await openSettings(page, `${dash.backend.url}/settings?s=general`);
      await until(async () => (await page.locator('html').getAttribute('data-theme')) === colorScheme, 'the theme');
      for (const section of ['general', 'startup', 'network', 'models', 'updates']) {
        await page.locator(`.subnav-item[href="/settings?s=${section}"]`).click();
        await until(async () => (await page.locator('.settings-section').getAttribute('data-section')) === section, section);
        assert.deepEqual(await pageFindings(page), [], `${colorScheme} ${section}`);
        await screenshot(page, `settings-${section}-${colorScheme}`);
      }
      await page.context().close();
    }
  });
});
