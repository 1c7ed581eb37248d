// The tray-menu page in the tray window (the fake page bridge) against the real server and fake
// providers: the live-activity placeholders and rows, the servers' states and the copy mark, the
// window height fitted to the content, Escape, the four actions on mouse-down and the keyboard,
// and the update button. Request pills need three requests in flight on one model at a chosen
// moment: that one status is a route fixture on /api/status (with the socket closed).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  axeFindings,
  bridgeCalls,
  emitBridgeEvent,
  installFakeBridge,
  screenshot,
  startDashboard,
  until
} from '../harness/index.mjs';

const details = { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_0' };
const TRAY = { width: 400, height: 520 };

/** @param {import('playwright-core').Page} page @param {string} selector */
const text = async (page, selector) => ((await page.locator(selector).first().textContent()) ?? '').trim();

/**
 * A tray window on the dashboard's server.
 * @param {Awaited<ReturnType<typeof startDashboard>>} dash
 * @param {{ viewport?: { width: number, height: number }, screen?: { width: number, height: number },
 *           colorScheme?: 'dark' | 'light', before?: (page: import('playwright-core').Page) => Promise<void>,
 *           bridge?: import('../harness/fake-bridge.mjs').FakeBridgeScript }} [options]
 */
async function trayWindow(dash, options = {}) {
  const context = await dash.browser.newContext({
    viewport: options.viewport ?? TRAY,
    screen: options.screen ?? { width: 1280, height: 800 },
    colorScheme: options.colorScheme ?? 'dark'
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: dash.backend.url });
  await installFakeBridge(context, { ...options.bridge, answers: { tray_menu_hide: null, ...options.bridge?.answers } });
  const page = await context.newPage();
  /** @type {string[]} */
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  await options.before?.(page);
  await page.goto(`${dash.backend.url}/tray-menu`);
  await page.locator('.tray-page').waitFor();
  return { page, console };
}

/** The three server cards as "label|status|dot". @param {import('playwright-core').Page} page */
const serverCards = (page) =>
  page.locator('.servers-card').evaluateAll((cards) =>
    cards.map((c) => {
      const dot = c.querySelector('.status-dot');
      return [
        c.querySelector('.servers-card-label')?.textContent?.trim(),
        c.querySelector('.servers-pill')?.textContent?.trim(),
        dot?.classList.contains('on') ? 'on' : dot?.classList.contains('off') ? 'off' : '?'
      ].join('|');
    })
  );

describe('tray menu with providers answering', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({
      ollama: { models: [{ name: 'llama3:latest', size: 4661224676, details }], running: [] },
      lmstudio: { models: [] },
      settings: { ollama_enabled: false }
    });
  });
  after(async () => {
    await dash?.stop();
  });

  test('no active model; Ollama disabled reads "Disabled" with a red dot while it answers; axe in both themes', async () => {
    for (const theme of /** @type {const} */ (['dark', 'light'])) {
      const { page } = await trayWindow(dash, { colorScheme: theme });
      await until(async () => (await text(page, '.tray-placeholder')) === 'No active models', 'the empty list');
      assert.equal(dash.ollama?.requests.length !== 0, true, 'the disabled Ollama still answers the server');
      await until(
        async () => JSON.stringify(await serverCards(page)) === JSON.stringify(['Lumivane server|Running|on', 'Ollama|Disabled|off', 'LM Studio|Running|on']),
        'the server cards'
      );
      assert.match(await text(page, '.servers-url-field'), /^http:\/\/127\.0\.0\.1:\d+\/v1$/);
      assert.deepEqual(await axeFindings(page), []);
      await screenshot(page, `tray-menu-${theme}`);
      await page.context().close();
    }
  });

  test('Escape hides the menu and never exits; the four actions run on mouse-down and from the keyboard', async () => {
    const { page } = await trayWindow(dash);
    await page.keyboard.press('Escape');
    await until(async () => (await bridgeCalls(page, 'tray_menu_hide')).length === 1, 'tray_menu_hide');
    const commands = ['tray_menu_open_app', 'tray_menu_open_browser', 'tray_menu_open_settings', 'tray_menu_exit'];
    for (const command of commands) {
      const button = page.locator(`.tray-action[data-command="${command}"]`);
      await button.hover();
      await page.mouse.down();
      await until(async () => (await bridgeCalls(page, command)).length === 1, `${command} on mouse-down`);
      await page.mouse.up();
      await page.waitForTimeout(50);
      assert.equal((await bridgeCalls(page, command)).length, 1, `${command} ran once for one press`);
    }
    await page.locator('.tray-action[data-command="tray_menu_open_settings"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('.tray-action[data-command="tray_menu_open_app"]').focus();
    await page.keyboard.press('Space');
    await until(async () => (await bridgeCalls(page, 'tray_menu_open_settings')).length === 2, 'Enter');
    await until(async () => (await bridgeCalls(page, 'tray_menu_open_app')).length === 2, 'Space');
    const names = (await bridgeCalls(page)).map((c) => c.command);
    assert.equal(names.filter((n) => n === 'exit_app').length, 0);
    assert.equal(names.filter((n) => n === 'tray_menu_exit').length, 1, 'Escape never exits');
    // A provider card opens its page.
    await page.locator('.servers-card[data-row="lmstudio"] button').hover();
    await page.mouse.down();
    await until(async () => (await bridgeCalls(page, 'tray_menu_open_page')).length === 1, 'the provider page');
    await page.mouse.up();
    assert.deepEqual((await bridgeCalls(page, 'tray_menu_open_page'))[0].args, { path: '/providers?p=lmstudio' });
    await page.context().close();
  });

  test('copying the bridge URL twice within 1500 ms: the mark goes 1500 ms after the first copy', async () => {
    const { page } = await trayWindow(dash, { before: (p) => p.clock.install() });
    const copy = page.locator('.servers-copy-square');
    await until(async () => (await text(page, '.servers-url-field')).startsWith('http://'), 'the bridge URL');
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await copy.hover();
    await page.mouse.down();
    await page.mouse.up();
    await until(async () => (await copy.getAttribute('aria-label')) === 'Copied', 'the mark');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await text(page, '.servers-url-field'));
    await page.clock.runFor(1000);
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(100);
    await page.clock.runFor(499);
    assert.equal(await copy.getAttribute('aria-label'), 'Copied');
    await page.clock.runFor(1);
    await until(async () => (await copy.getAttribute('aria-label')) === 'Copy bridge URL', 'the mark gone');
    await page.context().close();
  });

  test('an "update-available" event shows the version and "Update"', async () => {
    const { page } = await trayWindow(dash);
    await until(
      () => page.evaluate(() => /** @type {any} */ (window).__fakeBridge.listenerCount('update-available') > 0),
      'the listener'
    );
    assert.equal(await page.locator('.tray-update').count(), 0);
    await emitBridgeEvent(page, 'update-available', '0.1.62');
    await page.locator('.tray-update').waitFor();
    assert.equal(await text(page, '.tray-update-text'), 'v0.1.62 Update');
    assert.equal(await page.locator('.tray-update').getAttribute('title'), 'Update available: v0.1.61 → v0.1.62');
    assert.deepEqual(await axeFindings(page), []);
    await page.context().close();
  });
});

describe('tray menu while the server has nothing yet', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({ ollama: false, lmstudio: false });
  });
  after(async () => {
    await dash?.stop();
  });

  test('no status: "Waiting for server…", red "Stopped" rows, one bootstrap fetch whose failure is logged', async () => {
    let statusGets = 0;
    const { page, console } = await trayWindow(dash, {
      before: async (p) => {
        await p.routeWebSocket('**/api/ws', (ws) => ws.close());
        await p.route('**/api/status', (route) => {
          statusGets++;
          return route.abort();
        });
      }
    });
    assert.equal(await text(page, '.tray-placeholder'), 'Waiting for server…');
    await until(() => console.some((l) => l.startsWith('[tray-menu] bootstrap status fetch failed:')), 'the console line');
    assert.ok(statusGets >= 1);
    assert.deepEqual(await serverCards(page), ['Lumivane server|Running|on', 'Ollama|Stopped|off', 'LM Studio|Stopped|off']);
    await page.context().close();
  });

  test('no settings: "—" for the URL and copying does nothing', async () => {
    const { page } = await trayWindow(dash, {
      before: async (p) => {
        await p.route('**/api/settings', (route) => route.abort());
      }
    });
    await until(async () => (await text(page, '.tray-placeholder')) === 'No active models', 'a status');
    assert.equal(await text(page, '.servers-url-field'), '—');
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.locator('.servers-copy-square').hover();
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
    assert.equal(await page.locator('.servers-copy-square').getAttribute('aria-label'), 'Copy bridge URL');
    await page.context().close();
  });
});

describe('tray menu with many models', () => {
  const names = Array.from({ length: 24 }, (_, i) => `model-${String(i).padStart(2, '0')}:latest`);
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({
      ollama: { models: names.map((name) => ({ name, size: 1000, details })), running: names },
      lmstudio: false
    });
  });
  after(async () => {
    await dash?.stop();
  });

  test('a very tall list stops at 320 px and the window at the available height − 24', async () => {
    const { page } = await trayWindow(dash, { screen: { width: 1280, height: 600 }, viewport: { width: 400, height: 520 } });
    await until(async () => (await page.locator('.tray-model').count()) === names.length, 'the rows');
    const avail = await page.evaluate(() => screen.availHeight);
    await until(async () => (await bridgeCalls(page, 'plugin:window|set_size')).length > 0, 'a resize');
    const heights = (await bridgeCalls(page, 'plugin:window|set_size')).map((c) => c.args.height);
    assert.ok(heights.every((h) => h <= avail - 24), `${heights} within ${avail} - 24`);
    assert.ok(heights.includes(avail - 24), `${heights} reach ${avail} - 24`);
    assert.equal(await page.locator('.tray-activity').evaluate((e) => e.getBoundingClientRect().height), 320);
    // At 1280 × 720 the page stays one column of the same width.
    await page.setViewportSize({ width: 1280, height: 720 });
    await screenshot(page, 'tray-menu-many-1280x720');
    assert.deepEqual(await axeFindings(page), []);
    await page.context().close();
  });

  test('three requests on a model: two pills and "+1"', async () => {
    const model = {
      id: 'ollama:busy:latest',
      name: 'busy:latest',
      provider: 'ollama',
      loaded: true,
      processing: true,
      phase: 'generating',
      active_requests: ['r1', 'r2', 'r3'].map((id) => ({ id, phase: 'generating', progress_percent: 0, completion_tokens: 5, tokens_per_sec: 10 }))
    };
    const { page } = await trayWindow(dash, {
      before: async (p) => {
        // The socket would bring the server's own status: the page polls the fixture instead.
        await p.routeWebSocket('**/api/ws', (ws) => ws.close());
        await p.route('**/api/status', async (route) => {
          const real = await (await route.fetch()).json();
          await route.fulfill({ json: { ...real, models: [model] } });
        });
      }
    });
    const row = page.locator('.tray-model');
    await until(async () => (await row.count()) === 1, 'the busy row');
    assert.deepEqual(
      (await row.locator('.tray-pill').allTextContents()).map((s) => s.trim()),
      ['r1 GEN 5 tok', 'r2 GEN 5 tok', '+1']
    );
    assert.equal(await row.locator('.tray-pills').getAttribute('title'), 'r1 GEN 5 tok\nr2 GEN 5 tok\nr3 GEN 5 tok');
    await row.click();
    await until(async () => (await bridgeCalls(page, 'tray_menu_open_app')).length === 1, 'the row opens the app');
    await page.context().close();
  });
});
