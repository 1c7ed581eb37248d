// The registry search tab against the real search route while the Hub cannot be reached: the
// built-in catalogue still answers and the route's warning shows in the alert.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

/** A loopback port nothing listens on. */
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const port = /** @type {net.AddressInfo} */ (server.address()).port;
  await new Promise((resolve) => server.close(() => resolve(undefined)));
  return port;
}

describe('registry search with the Hub unreachable', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({ env: { HF_ENDPOINT: `http://127.0.0.1:${await closedPort()}` } });
  });
  after(async () => {
    await fx?.stop();
  });

  test("the real search route's warning shows in the alert, and the catalogue still answers", async () => {
    const page = await fx.open('/models?tab=search');
    const alert = page.locator('.search-alert');
    await alert.waitFor({ timeout: 20000 });
    assert.match((await alert.textContent()) ?? '', /HuggingFace search unavailable/);
    await page.locator('.search-card').first().waitFor();
    await screenshot(page, 'models-search-hub-unreachable');
    await page.context().close();
  });
});
