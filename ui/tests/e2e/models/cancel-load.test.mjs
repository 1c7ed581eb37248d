// "Cancel" on a loading row of the home page, against the real server and a fake Ollama that runs
// the requests of one model one after another, as Ollama's scheduler does: the load is
// force-stopped, Ollama is asked to unload the model (which it does once the load is over), and
// neither a row, a dialog nor a status shows the model loaded afterwards.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, until } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

const ROW = '.loaded-model-row[data-model-id="ollama:llama3:latest"]';

describe('cancelling a load on the home page', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({
      ollama: { models: [{ name: 'llama3:latest', size: 4661224676 }, { name: 'phi3:mini', size: 2176178913 }], running: [] },
      lmstudio: { models: [] }
    });
  });
  after(async () => {
    await fx?.stop();
  });

  /** The bodies of the loads (keep_alive other than 0) or unloads the fake Ollama received. */
  const generates = (/** @type {boolean} */ unloads) =>
    fx.ollama
      .requestsTo('POST', '/api/generate')
      .map((r) => JSON.parse(r.body || '{}'))
      .filter((b) => (b.keep_alive === 0) === unloads);

  for (const outcome of ['ends well', 'fails']) {
    test(`a load that Ollama ${outcome} after "Cancel" leaves the model unloaded and shows nothing`, async () => {
      fx.ollama.state.running = [];
      const loadsBefore = generates(false).length;
      const unloadsBefore = generates(true).length;
      /** @type {() => void} */
      let finishLoad = () => {};
      const released = new Promise((resolve) => (finishLoad = () => resolve(undefined)));
      /** @type {Promise<boolean>} */
      let loadOver = Promise.resolve(true);
      fx.ollama.on('POST /api/generate', async (req) => {
        const body = JSON.parse(req.body || '{}');
        if (body.keep_alive === 0) {
          await loadOver;
          fx.ollama.state.running = fx.ollama.state.running.filter((n) => n !== body.model);
          return { json: { done: true } };
        }
        loadOver = released.then(() => {
          if (outcome === 'fails') return false;
          fx.ollama.state.running.push(body.model);
          return true;
        });
        return (await loadOver) ? { json: { done: true } } : { status: 500, json: { error: 'out of memory' } };
      });

      const page = await fx.open('/');
      await page.getByRole('button', { name: '+ Load Model' }).click();
      await page.locator('.load-pick-entry[data-model-id="ollama:llama3:latest"]').click();
      await page.locator('.load-dialog').getByRole('button', { name: 'Load', exact: true }).click();
      const row = page.locator(ROW);
      await until(() => generates(false).length > loadsBefore, 'the load at Ollama', 120000);
      await row.getByRole('button', { name: 'Cancel' }).click();
      await row.waitFor({ state: 'detached', timeout: 120000 });
      // From now on, every time the row shows again is recorded.
      await page.evaluate((selector) => {
        const w = /** @type {any} */ (window);
        w.rowShown = [];
        new MutationObserver(() => {
          const shown = document.querySelector(selector);
          if (shown) w.rowShown.push(shown.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      }, ROW);

      // The unload goes out while Ollama is still loading.
      await until(() => generates(true).length > unloadsBefore, 'the unload at Ollama', 120000);
      assert.equal(generates(true).at(-1)?.model, 'llama3:latest');

      const tagsBefore = fx.ollama.requestsTo('GET', '/api/tags').length;
      finishLoad();
      // Ollama unloads the model behind its load; the server asks the providers afresh once
      // the unload is through.
      await until(
        () => !fx.ollama.state.running.includes('llama3:latest') && fx.ollama.requestsTo('GET', '/api/tags').length > tagsBefore,
        'the unload and the refresh after it',
        120000
      );
      // A status the page can be seen to take: phi3 runs now, llama3 does not.
      fx.ollama.state.running = ['phi3:mini'];
      await fx.backend.refreshStatus();
      await page.locator('.loaded-model-row[data-model-id="ollama:phi3:mini"]').waitFor({ timeout: 120000 });

      assert.equal(await page.locator(ROW).count(), 0);
      assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).rowShown), []);
      assert.equal(await page.locator('.load-error-dialog').count(), 0);
      assert.equal(await page.locator('.page-alert').count(), 0);
      assert.equal(generates(true).length, unloadsBefore + 1);
      await screenshot(page, `home-cancelled-load-${outcome === 'fails' ? 'failed' : 'ended'}`);
      await page.context().close();
    });
  }
});
