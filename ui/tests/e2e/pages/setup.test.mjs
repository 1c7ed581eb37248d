// The setup wizard against the real server with fake Ollama and LM Studio: the three steps in
// both languages, the launch choice, scans, the finish with and without TLS, and a settings
// record that cannot be loaded.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { bridgeCalls, screenshot, startDashboard, until } from '../harness/index.mjs';
import { pageFindings } from './findings.mjs';

/** @typedef {import('playwright-core').Page} Page */

const CUSTOM = { id: 'mine-1234abcd', name: 'Mine', url: 'http://127.0.0.1:9/v1', token: 'secret', enabled: true, api_type: 'openai' };

/** @param {Page} page */
const stepText = (page) => page.locator('.setup-step-of').textContent();

/** @param {Page} page @param {string} name */
const button = (page, name) => page.getByRole('button', { name, exact: true });

/**
 * Opens a page and waits for the wizard's opening scan to end: Back and Next are off while a
 * scan runs, so a click as it starts would be lost.
 * @param {Page} page
 * @param {string} url
 */
async function openWizard(page, url) {
  const scanned = page.waitForResponse((r) => r.url().endsWith('/api/providers/discover'), { timeout: 60000 });
  await page.goto(url);
  await scanned;
  await until(() => page.locator('.setup-footer .btn-primary').isEnabled(), 'the opening scan to end');
}

/** Posts to /api/setup/complete the page made. @param {Page} page */
function recordCompletions(page) {
  /** @type {any[]} */
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/setup/complete')) bodies.push(JSON.parse(r.postData() ?? 'null'));
  });
  return bodies;
}

describe('setup wizard', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({
      settings: {
        setup_complete: false,
        theme: 'dark',
        launch: { open_app: false, open_browser: true, remember_last: true },
        api_token: 'keep-this-token',
        custom_providers: [CUSTOM],
        bridge: { default_provider: 'lmstudio', model_provider_map: { m: 'ollama' } }
      }
    });
  });
  after(async () => {
    await dash?.stop();
  });
  // Every test starts from a first run in English, whatever the one before finished with.
  beforeEach(async () => {
    const current = await (await fetch(`${dash.backend.url}/api/settings`)).json();
    const res = await fetch(`${dash.backend.url}/api/settings`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...current, setup_complete: false, locale: 'en' })
    });
    assert.equal(res.status, 200);
  });

  test('a first run: Turkish chosen, providers found, "app" kept, finished without losing anything', async () => {
    const page = await dash.newPage({ bridge: {} });
    await page.setViewportSize({ width: 1280, height: 720 });
    const posted = recordCompletions(page);
    // A first run anywhere lands on the wizard.
    await openWizard(page, `${dash.backend.url}/models`);
    assert.ok(page.url().endsWith('/setup'), 'the setup redirect');
    await page.locator('.setup-welcome').waitFor();
    assert.equal(await stepText(page), 'Step 1 of 3');
    assert.deepEqual(await pageFindings(page), []);
    await screenshot(page, 'setup-welcome');

    await page.locator('.setup-language .ui-select').click();
    await page.getByRole('option', { name: 'Türkçe' }).click();
    await until(async () => (await stepText(page)) === 'Adım 1 / 3', 'the Turkish texts');

    await button(page, 'İleri').click();
    assert.equal(await stepText(page), 'Adım 2 / 3');
    await until(async () => (await page.locator('[data-provider="ollama"] [data-badge]').getAttribute('data-badge')) === 'found', 'Ollama found');
    assert.equal(await page.locator('[data-provider="lmstudio"] [data-badge]').getAttribute('data-badge'), 'found');
    assert.equal(await page.locator('[data-provider="ollama"] input').inputValue(), dash.ollama?.url);
    assert.match((await page.locator('[data-provider="ollama"] .setup-version').textContent()) ?? '', /^v0\.5\.7$/);
    assert.deepEqual(await pageFindings(page), []);
    await screenshot(page, 'setup-providers');

    await button(page, 'İleri').click();
    assert.equal(await page.locator('input[name="launch-mode"][value="app"]').isChecked(), true, 'a stored "browser" still starts on "app"');
    await screenshot(page, 'setup-launch');
    await button(page, 'Devam').click();
    await page.locator('.setup-complete').waitFor();

    assert.equal(posted.length, 1);
    assert.equal(posted[0].locale, 'tr');
    assert.deepEqual(posted[0].launch, { open_app: true, open_browser: false, remember_last: true });
    assert.equal(posted[0].setup_complete, false, 'the server marks it complete');
    const saved = dash.backend.readSettings();
    assert.equal(saved.setup_complete, true);
    assert.equal(saved.locale, 'tr');
    assert.equal(saved.api_token, 'keep-this-token');
    assert.deepEqual(saved.custom_providers, [CUSTOM]);
    assert.deepEqual(saved.bridge, { default_provider: 'lmstudio', model_provider_map: { m: 'ollama' } });
    assert.equal(await page.locator('[data-url="bridge"]').textContent(), `http://127.0.0.1:${dash.backend.port}/v1`);
    assert.equal((await bridgeCalls(page, 'save_app_settings')).length, 1);
    assert.equal((await bridgeCalls(page, 'trust_local_certificate')).length, 0, 'no TLS, no trust');
    assert.equal(await page.locator('.setup-trust').count(), 0);
    assert.deepEqual(await pageFindings(page), []);
    await screenshot(page, 'setup-complete');

    // With it done the user reaches the dashboard.
    await button(page, 'Devam').click();
    await page.locator('.shell-rail').waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await page.context().close();
  });

  test('scans: found elsewhere replaces the URL, found with an empty URL keeps it; light theme', async () => {
    const page = await dash.newPage({ colorScheme: 'light' });
    /** @type {object} */
    let answer = {
      ollama: { found: true, url: 'http://127.0.0.1:9/elsewhere', version: '0.9.0' },
      lmstudio: { found: false, url: null, version: null }
    };
    await page.route('**/api/providers/discover', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) })
    );
    await page.route('**/api/settings', (route) =>
      route.request().method() === 'GET'
        ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...dash.backend.readSettings(), setup_complete: false, theme: 'light' }) })
        : route.continue()
    );
    await openWizard(page, `${dash.backend.url}/setup`);
    await button(page, 'Next').click();
    assert.equal(await stepText(page), 'Step 2 of 3');
    const ollamaUrl = page.locator('[data-provider="ollama"] input');
    await until(async () => (await ollamaUrl.inputValue()) === 'http://127.0.0.1:9/elsewhere', 'the found address');
    assert.equal(await page.locator('[data-provider="lmstudio"] [data-badge]').getAttribute('data-badge'), 'missing');

    await ollamaUrl.fill('http://typed:1');
    answer = { ollama: { found: true, url: '', version: null }, lmstudio: { found: false, url: null, version: null } };
    await button(page, 'Scan again').click();
    await until(async () => (await button(page, 'Scan again').isEnabled()), 'the scan to end');
    assert.equal(await ollamaUrl.inputValue(), 'http://typed:1');

    await page.getByRole('button', { name: 'Show', exact: true }).click();
    await page.locator('[data-provider="lmstudio"] input[type="password"]').waitFor();
    assert.deepEqual(await pageFindings(page), []);
    await screenshot(page, 'setup-providers-light');
    await page.context().close();
  });

  test('settings that cannot be loaded: the wizard says so, Finish stays off and nothing is posted until Retry', async () => {
    const page = await dash.newPage({ bridge: {} });
    const posted = recordCompletions(page);
    let failing = true;
    await page.route('**/api/settings', (route) =>
      route.request().method() === 'GET' && failing ? route.fulfill({ status: 500, body: 'disk on fire' }) : route.continue()
    );
    await openWizard(page, `${dash.backend.url}/setup`);
    await page.locator('.setup-load-error').waitFor();
    assert.match((await page.locator('.setup-load-error').textContent()) ?? '', /disk on fire/);
    await button(page, 'Next').click();
    await button(page, 'Next').click();
    const finish = page.locator('.setup-finish');
    assert.equal(await finish.isDisabled(), true);
    await finish.click({ force: true });
    assert.equal(posted.length, 0);

    failing = false;
    await button(page, 'Retry').click();
    await until(() => finish.isEnabled(), 'Finish enabled');
    assert.equal(await page.locator('.setup-load-error').count(), 0);
    await page.context().close();
  });

  test('TLS on: the certificate is trusted once, and a failed trust offers "Trust certificate"', async () => {
    const page = await dash.newPage({ bridge: { errors: { trust_local_certificate: 'keychain locked' } } });
    await page.route('**/api/setup/complete', async (route) => {
      // The reply as a TLS record; the real server still saves.
      const response = await route.fetch();
      const saved = await response.json();
      await route.fulfill({ response, json: { ...saved, tls_enabled: true } });
    });
    await openWizard(page, `${dash.backend.url}/setup`);
    await button(page, 'Next').click();
    await button(page, 'Next').click();
    await until(() => page.locator('.setup-finish').isEnabled(), 'the record loaded');
    await page.locator('.setup-finish').click();
    await page.locator('.setup-complete').waitFor();
    assert.equal((await bridgeCalls(page, 'trust_local_certificate')).length, 1);
    await button(page, 'Trust certificate').click();
    await until(async () => (await bridgeCalls(page, 'trust_local_certificate')).length === 2, 'the second trust');
    assert.equal(await page.locator('.setup-trust').count(), 1, 'still failing: still offered');
    await page.context().close();
  });
});
