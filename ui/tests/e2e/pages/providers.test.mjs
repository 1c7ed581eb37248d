// The providers page against the real server with fake Ollama, LM Studio and an
// OpenAI-compatible custom provider: the canonical address, adding, testing and removing custom
// providers, the built-in test's alert, and the saves (at once, 400 ms after the last key, one at
// a time, never undoing what others saved meanwhile).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { bridgeCalls, screenshot, startDashboard, until } from '../harness/index.mjs';
import { pageFindings } from './findings.mjs';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page */
const search = (page) => new URL(page.url()).search;
/** @param {Page} page */
const alertText = (page) => page.locator('.providers-alert').textContent({ timeout: 5000 });
/** @param {Page} page */
const alertKind = async (page) => /alert-(\w+)/.exec((await page.locator('.providers-alert').getAttribute('class')) ?? '')?.[1];

/** PUT /api/settings bodies the page sends. @param {Page} page */
function recordPuts(page) {
  /** @type {any[]} */
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT' && r.url().endsWith('/api/settings')) bodies.push(JSON.parse(r.postData() ?? 'null'));
  });
  return bodies;
}

/** Saves a window size on the server the way the shell's save_window_size does. @param {string} base @param {number} width */
async function saveWindowSize(base, width) {
  const current = await (await fetch(`${base}/api/settings`)).json();
  const res = await fetch(`${base}/api/settings`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...current, window_width: width })
  });
  assert.equal(res.status, 200);
}

/** @param {Page} page @param {string} path */
async function openPage(page, path) {
  await page.goto(path);
  await page.locator('.provider-detail, .provider-add').first().waitFor();
}

describe('providers page', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ openai: {}, settings: { theme: 'dark' }, ollama: { running: ['llama3:latest'] } });
  });
  after(async () => {
    await dash?.stop();
  });

  test('the address: a fragment becomes ?p= in place, an unknown p goes to the remembered provider, else Ollama', async () => {
    const page = await dash.newPage();
    await page.addInitScript(() => {
      /** @type {any} */ (window).__historyAtLoad = history.length;
    });
    await openPage(page, `${dash.backend.url}/providers#lmstudio`);
    await until(() => search(page) === '?p=lmstudio', 'the canonical address');
    const historyAtLoad = await page.evaluate(() => /** @type {any} */ (window).__historyAtLoad);
    assert.equal(await page.evaluate(() => history.length), historyAtLoad, 'replaced, not pushed');
    assert.equal(await page.locator('.provider-title').textContent(), 'LM Studio');
    assert.equal((await page.locator('.rail-provider[aria-current="page"]').textContent())?.trim(), 'LM Studio');
    assert.equal(await page.evaluate(() => localStorage.getItem('lumivane:lastProvider')), 'lmstudio');

    await openPage(page, `${dash.backend.url}/providers?p=nope`);
    await until(() => search(page) === '?p=lmstudio', 'the remembered provider');
    await page.evaluate(() => localStorage.clear());
    await openPage(page, `${dash.backend.url}/providers?p=nope`);
    await until(() => search(page) === '?p=ollama', 'Ollama');
    // The snapshot's loaded models show as chips on the built-in provider.
    await until(async () => (await page.locator('.provider-detail .chip').allTextContents()).includes('llama3:latest'), 'the loaded model');

    // The rail selects as a new history entry.
    const before = await page.evaluate(() => history.length);
    await page.locator('.rail-provider', { hasText: 'Test API' }).click();
    await until(() => search(page) === '?p=custom1', 'the custom provider');
    assert.equal(await page.evaluate(() => history.length), before + 1);
    assert.equal(await page.locator('.provider-detail .chip').count(), 0, 'custom providers list no models');
    await page.context().close();
  });

  test('adding: required texts, affix hints, ids from names, a custom test, removing the shown one', async () => {
    const page = await dash.newPage({ bridge: {} });
    await openPage(page, `${dash.backend.url}/providers?p=ollama`);
    await page.getByRole('button', { name: '+ Add provider' }).click();
    const form = page.locator('.provider-add');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'provider-add-name', 'focus in the form');
    await form.getByRole('button', { name: 'Save' }).click();
    assert.equal(await alertText(page), 'Provider name is required.');
    await form.getByLabel('Name').fill('My API');
    await form.getByRole('button', { name: 'Save' }).click();
    assert.equal(await alertText(page), 'Provider URL is required.');

    const url = form.locator('#provider-add-url');
    const affix = async () => [
      (await form.locator('.affix-prefix').count()) ? await form.locator('.affix-prefix').textContent() : '',
      (await form.locator('.affix-suffix').count()) ? await form.locator('.affix-suffix').textContent() : ''
    ];
    await url.fill('localhost:8080');
    assert.deepEqual(await affix(), ['http://', '/api · /v1']);
    await form.locator('.ui-select').click();
    await page.getByRole('option', { name: 'OpenAI-compatible', exact: true }).click();
    assert.deepEqual(await affix(), ['http://', '/v1']);
    await form.locator('.ui-select').click();
    await page.getByRole('option', { name: 'OpenAI-compatible (URL as entered)' }).click();
    assert.deepEqual(await affix(), ['http://', '']);
    await url.fill('https://example.test');
    assert.deepEqual(await affix(), ['', '']);
    assert.deepEqual(await pageFindings(page), []);
    await screenshot(page, 'providers-add');

    await url.fill(dash.openai?.url ?? '');
    await form.locator('.ui-select').click();
    await page.getByRole('option', { name: 'OpenAI-compatible', exact: true }).click();
    const historyBefore = await page.evaluate(() => history.length);
    await form.getByRole('button', { name: 'Save' }).click();
    await until(() => /^\?p=my-api-[0-9a-f]{8}$/.test(search(page)), 'the new provider shown');
    const myId = new URLSearchParams(search(page)).get('p');
    assert.equal(await page.evaluate(() => history.length), historyBefore, 'the add replaces the entry');
    const stored = dash.backend.readSettings().custom_providers.find((/** @type {any} */ c) => c.id === myId);
    assert.deepEqual(stored, { id: myId, name: 'My API', url: dash.openai?.url, token: null, enabled: true, api_type: 'openai' });
    assert.equal((await bridgeCalls(page, 'save_app_settings')).length, 1);

    await page.getByRole('button', { name: 'Test', exact: true }).click();
    await until(async () => (await alertText(page)) === 'My API: Connected', 'the custom test');
    assert.equal(await alertKind(page), 'success');

    await page.getByRole('button', { name: '+ Add provider' }).click();
    await form.getByLabel('Name').fill('  Ünïcode Model!!  ');
    await form.locator('#provider-add-url').fill('http://127.0.0.1:9');
    await form.getByRole('button', { name: 'Save' }).click();
    await until(() => /^\?p=n-code-model-[0-9a-f]{8}$/.test(search(page)), 'the second provider');

    // Removing the shown provider moves to the remembered one (set here as another tab would).
    await page.evaluate((id) => localStorage.setItem('lumivane:lastProvider', id ?? ''), myId);
    await page.getByRole('button', { name: 'Remove' }).click();
    await until(() => search(page) === `?p=${myId}`, 'the remembered provider');
    await until(
      () => !dash.backend.readSettings().custom_providers.some((/** @type {any} */ c) => c.id.startsWith('n-code-model-')),
      'the removal saved'
    );
    // Removing it too, now remembered itself, moves to Ollama.
    await page.getByRole('button', { name: 'Remove' }).click();
    await until(() => search(page) === '?p=ollama', 'Ollama');
    await page.context().close();
  });

  test('the built-in test names both providers; its kind follows the enabled ones; "Saved" with none', async () => {
    const page = await dash.newPage();
    await openPage(page, `${dash.backend.url}/providers?p=lmstudio`);
    const puts = recordPuts(page);
    await page.locator('.provider-detail label.switch').click();
    await until(() => dash.backend.readSettings().lmstudio_enabled === false, 'LM Studio off, saved at once');
    // The file can be written before the browser's report of the request reaches this test.
    await until(() => puts.length > 0, 'the save reported by the browser');
    assert.equal(puts.length, 1);
    await page.locator('.rail-provider', { hasText: 'Ollama' }).click();
    await page.getByRole('button', { name: 'Test', exact: true }).click();
    await until(async () => (await alertText(page)) === 'Ollama: Connected · LM Studio: Disconnected', 'the test alert');
    assert.equal(await alertKind(page), 'success');

    await page.locator('.provider-detail label.switch').click();
    await until(() => dash.backend.readSettings().ollama_enabled === false, 'Ollama off');
    await page.getByRole('button', { name: 'Test', exact: true }).click();
    await until(async () => (await page.locator('.provider-state').getAttribute('data-state')) === 'disabled', 'the test result shown');
    assert.equal(await alertText(page), 'Saved');

    await page.locator('.provider-detail label.switch').click();
    await page.locator('.rail-provider', { hasText: 'LM Studio' }).click();
    await page.locator('.provider-detail label.switch').click();
    await until(() => {
      const s = dash.backend.readSettings();
      return s.ollama_enabled === true && s.lmstudio_enabled === true;
    }, 'both on again');
    await page.context().close();
  });

  test('a URL typed without a scheme: one save 400 ms after the last key, shown as saved; a window size saved meanwhile survives', async () => {
    const page = await dash.newPage({ bridge: {} });
    await page.clock.install();
    await openPage(page, `${dash.backend.url}/providers?p=ollama`);
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 5000);
    const puts = recordPuts(page);
    await saveWindowSize(dash.backend.url, 1111);

    const bare = (dash.ollama?.url ?? '').replace(/^http:\/\//, '');
    const field = page.locator('#provider-url');
    await field.fill('');
    await field.pressSequentially(`${bare}/`);
    await page.clock.runFor(399);
    await page.evaluate(() => 0);
    assert.equal(puts.length, 0, 'nothing saved before 400 ms');
    await page.clock.runFor(1);
    await until(async () => (await field.inputValue()) === dash.ollama?.url, 'the saved form of the URL');
    assert.equal(puts.length, 1);
    assert.equal(puts[0].ollama_url, `${bare}/`);
    const saved = dash.backend.readSettings();
    assert.equal(saved.ollama_url, dash.ollama?.url);
    assert.equal(saved.window_width, 1111, 'the window size saved meanwhile is kept');
    await page.context().close();
  });

  test('saves run one at a time and a late reply never wipes newer keystrokes', async () => {
    const page = await dash.newPage();
    await openPage(page, `${dash.backend.url}/providers?p=lmstudio`);
    /** @type {(() => void)[]} */
    const held = [];
    let inFlight = 0;
    let most = 0;
    await page.route('**/api/settings', async (route) => {
      if (route.request().method() !== 'PUT') return route.continue();
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => held.push(() => resolve(undefined)));
      await route.continue();
      inFlight -= 1;
    });
    const token = page.locator('#provider-token');
    await token.fill('first');
    await until(() => held.length === 1, 'the first save held');
    await token.fill('second');
    // The second save waits behind the first.
    await page.locator('.provider-detail label.switch').click();
    await page.locator('.provider-detail label.switch').click();
    held[0]();
    await until(() => held.length === 2, 'the queued save');
    assert.equal(await token.inputValue(), 'second', 'the first reply did not replace the newer text');
    held[1]();
    await until(() => dash.backend.readSettings().lmstudio_token === 'second', 'the newest record saved');
    assert.equal(most, 1);
    await until(async () => (await alertText(page)) === 'Saved', 'saved');
    await page.context().close();
  });

  test('both themes at 1280 × 720: no serious or critical accessibility finding', async () => {
    for (const colorScheme of /** @type {const} */ (['dark', 'light'])) {
      const page = await dash.newPage({ colorScheme });
      await page.setViewportSize({ width: 1280, height: 720 });
      await page.route('**/api/settings', (route) =>
        route.request().method() === 'GET'
          ? route.fetch().then(async (r) => route.fulfill({ response: r, json: { ...(await r.json()), theme: colorScheme } }))
          : route.continue()
      );
      await openPage(page, `${dash.backend.url}/providers?p=custom1`);
      await until(async () => (await page.locator('html').getAttribute('data-theme')) === colorScheme, 'the theme');
      assert.deepEqual(await pageFindings(page), [], colorScheme);
      await screenshot(page, `providers-${colorScheme}`);
      await page.context().close();
    }
  });
});
