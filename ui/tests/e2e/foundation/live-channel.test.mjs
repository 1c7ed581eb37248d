import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, startDashboard, until } from '../harness/index.mjs';

/**
 * Records the page's WebSockets (with the frames sent) and its requests to /api/status.
 * @param {import('playwright-core').Page} page
 */
function watch(page) {
  /** @type {{ url: string, sent: string[] }[]} */
  const sockets = [];
  /** @type {number[]} */
  const statusAt = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), sent: /** @type {string[]} */ ([]) };
    sockets.push(entry);
    ws.on('framesent', (f) => entry.sent.push(String(f.payload)));
  });
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/status') statusAt.push(Date.now());
  });
  return { sockets, statusAt };
}

/**
 * Makes the page note, on its own clock, when each of its requests to /api/status leaves
 * (read with `statusFetches`): what the page did, however late Node hears of it.
 * @param {import('playwright-core').Page} page
 */
async function stampStatusFetches(page) {
  await page.addInitScript(() => {
    const at = (/** @type {any} */ (window).__statusFetches = /** @type {number[]} */ ([]));
    const fetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = input instanceof Request ? input.url : String(input);
      if (new URL(url, location.href).pathname === '/api/status') at.push(performance.now());
      return fetch(input, init);
    };
  });
}

/** @param {import('playwright-core').Page} page @returns {Promise<number[]>} */
const statusFetches = (page) => page.evaluate(() => /** @type {any} */ (window).__statusFetches);

describe('live channel', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard({
      // One LM Studio model that is loading until the test says otherwise.
      lmstudio: { models: [{ key: 'qwen-7b', type: 'llm', state: 'not-loaded' }] }
    });
  });
  after(async () => {
    await dash?.stop();
  });

  test('a page keeps one WebSocket whose first frame reports the page visible', async () => {
    const page = await dash.newPage();
    const seen = watch(page);
    await page.goto(`${dash.backend.url}/`);
    await until(() => seen.sockets.some((s) => s.sent.length > 0), 'the first frame');
    // Long enough for a second socket to show up, were one opened.
    await page.waitForTimeout(800);
    assert.equal(seen.sockets.length, 1);
    assert.ok(seen.sockets[0].url.endsWith('/api/ws'), seen.sockets[0].url);
    assert.equal(seen.sockets[0].sent[0], '{"type":"visibility","hidden":false}');
    // The socket carries the status: no fallback polls while it is open.
    const polls = seen.statusAt.length;
    await page.waitForTimeout(2500);
    assert.equal(seen.statusAt.length, polls);
    await screenshot(page, 'foundation-live-channel');
    await page.context().close();
  });

  test('while the socket is refused the page polls /api/status every 2 s', async () => {
    const page = await dash.newPage();
    await stampStatusFetches(page);
    let attempts = 0;
    await page.routeWebSocket('**/api/ws', (ws) => {
      attempts += 1;
      ws.close();
    });
    await page.clock.install();
    await page.goto(`${dash.backend.url}/`);
    await until(() => attempts >= 1, 'a socket attempt');
    // Time moves only when the test says so (a jump ahead first: pausing cannot go back).
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 5000);
    // Counted in the page: the polls of the jump have all left by the time it is read.
    for (let round = 1; round <= 3; round++) {
      const before = (await statusFetches(page)).length;
      await page.clock.runFor(2000);
      await page.waitForFunction((n) => /** @type {any} */ (window).__statusFetches.length >= n, before + 1);
      await page.waitForTimeout(100);
      assert.equal((await statusFetches(page)).length, before + 1, `one poll in round ${round}`);
    }
    // And the socket is tried again after each close, 2 s later.
    assert.ok(attempts >= 3, `${attempts} socket attempts`);
    await page.context().close();
  });

  test('a loading model starts 500 ms polls; an idle snapshot stops them', async () => {
    dash.lmstudio.state.models = [{ key: 'qwen-7b', type: 'llm', state: 'loading', loaded_instances: [{ id: 'qwen-7b', state: 'loading', progress: 0.3 }] }];
    assert.equal((await dash.backend.refreshStatus()).activity.any_loading, true);
    const page = await dash.newPage();
    await stampStatusFetches(page);
    const seen = watch(page);
    await page.goto(`${dash.backend.url}/`);
    await until(() => seen.sockets.some((s) => s.sent.length > 0), 'the socket');
    // Four polls on the page's clock: 500 ms apart on average (a stalled page may drop a
    // tick, never add one); the fallback's 2 s or two timers at once fall outside.
    const start = (await statusFetches(page)).length;
    await page.waitForFunction((n) => /** @type {any} */ (window).__statusFetches.length >= n, start + 4, { timeout: 6000 });
    const polls = (await statusFetches(page)).slice(start, start + 4);
    const mean = (polls[3] - polls[0]) / 3;
    assert.ok(mean >= 300 && mean <= 1200, `polls at ${polls.map(Math.round)} ms`);
    dash.lmstudio.state.models = [{ key: 'qwen-7b', type: 'llm', state: 'loaded', instance_id: 'qwen-7b' }];
    // The idle snapshot arrives (broadcast, or the answer of a poll); polls stop with it.
    assert.equal((await dash.backend.refreshStatus()).activity.any_loading, false);
    let quietSince = Date.now();
    let count = seen.statusAt.length;
    await until(
      () => {
        if (seen.statusAt.length !== count) {
          count = seen.statusAt.length;
          quietSince = Date.now();
        }
        return Date.now() - quietSince > 1200;
      },
      'the polls to stop',
      6000
    );
    await page.context().close();
  });
});
