// The shell when the server goes away under a live page: the real server is stopped, the shell
// says so and the pages show their data as stale; a server started again on the same port brings
// the page back without a reload.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeFindings, screenshot, startDashboard } from '../harness/index.mjs';

const BANNER = 'Server not reachable — retrying…';

describe('server not reachable', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ ollama: { running: ['llama3:latest'] }, settings: { theme: 'dark' } });
  });
  after(async () => {
    await dash?.stop();
  });

  test('a stopped server dims the pages and disables their actions until a status arrives again', async () => {
    const page = await dash.newPage();
    await page.setViewportSize({ width: 1280, height: 720 });
    // The models page has been shown once, so the page holds its code when the server is gone.
    await page.goto(`${dash.backend.url}/models`);
    await page.locator('.installed-group').first().waitFor({ timeout: 20000 });
    await page.locator('.rail-button[href="/"]').click();
    const row = page.locator('.loaded-model-row[data-model-id="ollama:llama3:latest"]');
    await row.locator('.status-label', { hasText: 'READY' }).waitFor({ timeout: 20000 });
    const main = page.locator('main.main-content');
    const banner = page.locator('.shell-disconnected');
    const serverDot = page.locator('.servers-pill-button .status-dot').first();
    assert.equal(await banner.count(), 0);
    assert.equal(await main.evaluate((el) => /** @type {HTMLElement} */ (el).inert), false);
    assert.match((await serverDot.getAttribute('class')) ?? '', /\bon\b/);

    await dash.backend.kill();
    await banner.waitFor({ timeout: 10000 });
    assert.equal(await banner.textContent(), BANNER);
    assert.equal(await banner.getAttribute('role'), 'status');
    // The last status stays on screen, dimmed, and nothing in the page can be used.
    assert.equal(await row.count(), 1);
    assert.deepEqual(
      await main.evaluate((el) => [
        /** @type {HTMLElement} */ (el).inert,
        el.getAttribute('aria-busy'),
        Number(getComputedStyle(el).opacity) < 1
      ]),
      [true, 'true', true]
    );
    // Inert: its buttons take no focus (nor clicks).
    for (const button of [row.getByRole('button', { name: 'Eject' }), page.getByRole('button', { name: '+ Load Model' })]) {
      assert.equal(
        await button.evaluate((el) => {
          /** @type {HTMLElement} */ (el).focus();
          return document.activeElement === el;
        }),
        false
      );
    }
    assert.match((await serverDot.getAttribute('class')) ?? '', /\boff\b/);
    await screenshot(page, 'disconnected-1280x720');
    // The notice reads well in both themes.
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      assert.deepEqual(await axeFindings(page, { selector: '.shell-disconnected' }), [], theme);
    }
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));

    // Another page of the shell is stale too while the server stays away.
    await page.locator('.rail-button[href="/models"]').click();
    await page.locator('.installed-group').first().waitFor();
    assert.equal(await banner.textContent(), BANNER);
    assert.equal(await main.evaluate((el) => /** @type {HTMLElement} */ (el).inert), true);

    // The stopped server unloaded its models on the way out; the provider has it loaded again.
    dash.ollama?.state.running.push('llama3:latest');
    await dash.backend.restart();
    await banner.waitFor({ state: 'detached', timeout: 20000 });
    assert.equal(await main.evaluate((el) => /** @type {HTMLElement} */ (el).inert), false);
    assert.equal(await main.getAttribute('aria-busy'), 'false');
    assert.match((await serverDot.getAttribute('class')) ?? '', /\bon\b/);
    await page.locator('.rail-button[href="/"]').click();
    await row.getByRole('button', { name: 'Eject' }).waitFor({ timeout: 10000 });
    await page.context().close();
  });
});
