import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, startDashboard } from '../harness/index.mjs';

describe('live channel', () => {
  /** @type {Awaited<ReturnType<typeof startDashboard>>} */
  let dash;
  before(async () => {
    dash = await startDashboard();
  });
  after(async () => {
    await dash?.stop();
  });

  test('a page keeps one WebSocket whose first frame reports the page visible', async () => {
    const page = await dash.newPage();
    /** @type {import('playwright-core').WebSocket[]} */
    const sockets = [];
    /** @type {string[]} */
    const sent = [];
    page.on('websocket', (ws) => {
      sockets.push(ws);
      ws.on('framesent', (f) => sent.push(String(f.payload)));
    });
    await page.goto(`${dash.backend.url}/`);
    const deadline = Date.now() + 10000;
    while (sent.length === 0 && Date.now() < deadline) await page.waitForTimeout(50);
    // Long enough for a second socket to show up, were one opened.
    await page.waitForTimeout(1000);
    assert.equal(sockets.length, 1);
    assert.ok(sockets[0].url().endsWith('/api/ws'), sockets[0].url());
    assert.equal(sent[0], '{"type":"visibility","hidden":false}');
    await screenshot(page, 'foundation-home');
    await page.context().close();
  });
});
