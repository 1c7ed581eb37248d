// The home page and the model settings panel against the real server with a fake Ollama.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

const details = { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_0' };
const OTHER_OVERRIDE = {
  context_length: 2048,
  temperature: 0.1,
  top_p: 0.5,
  repeat_penalty: 1,
  num_gpu: 3,
  gpu_offload: 'max',
  use_ttl: false,
  ttl_seconds: 60,
  keep_alive_seconds: 10,
  flash_attention: false,
  offload_kv_cache_to_gpu: true
};

describe('home page and model settings panel', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({
      ollama: {
        models: [
          { name: 'llama3:latest', size: 4661224676, details },
          { name: 'phi3:mini', size: 2176178913, details }
        ],
        running: ['phi3:mini']
      },
      lmstudio: { models: [] },
      settings: {
        model_defaults: { context_length: 16384 },
        model_overrides: { 'ollama:other:1b': OTHER_OVERRIDE }
      }
    });
    // The running model reports a context of 8192; the models report no parameters of their own.
    fx.ollama.on('GET /api/ps', () => ({
      json: {
        models: fx.ollama.state.running.map((name) => ({ name, size_vram: 1 << 30, context_length: 8192 }))
      }
    }));
    fx.ollama.on('POST /api/show', { json: {} });
  });
  after(async () => {
    await fx?.stop();
  });

  /** Loads and unloads the fake Ollama received, in order. */
  const generateCalls = () =>
    fx.ollama.requestsTo('POST', '/api/generate').map((r) => JSON.parse(r.body || '{}'));

  test('an Ollama model without override or options shows the defaults', async () => {
    const page = await fx.open('/models');
    const llama = page.locator('.model-card[data-model-id="ollama:llama3:latest"]');
    await llama.waitFor({ timeout: 20000 });
    await llama.click();
    const panel = page.locator('.model-settings-panel');
    await panel.waitFor();
    assert.equal(await panel.getByTestId('context-next').textContent(), '16,384');
    assert.equal(await panel.getByTestId('context-length').inputValue(), '16384');
    assert.equal(await panel.getByTestId('top-p').inputValue(), '0.9');
    assert.equal(await panel.getByTestId('repeat-penalty').inputValue(), '1.1');
    assert.equal(await panel.getByTestId('num-gpu').inputValue(), '-1');
    await screenshot(page, 'models-panel');

    // The Info tab: registry details through the server (its registry site is the stand-in).
    await panel.getByRole('tab', { name: 'Info' }).click();
    const source = panel.locator('a.view-source');
    await source.waitFor({ timeout: 10000 });
    assert.equal(await source.getAttribute('href'), `${fx.registry.url}/library/llama3`);
    assert.equal(await source.getAttribute('rel'), 'noopener noreferrer');
    assert.ok((await panel.locator('.model-card-text').textContent())?.trim());
    assert.ok(fx.registry.requests.some((r) => r.path === '/library/llama3'));
    await screenshot(page, 'models-panel-info');
    await panel.getByRole('tab', { name: 'Load' }).click();

    // Saving writes all eleven fields under the model's id and keeps the other override.
    await panel.getByTestId('top-p').fill('0.8');
    await panel.getByRole('button', { name: 'Save for this model' }).click();
    await page.locator('.toast', { hasText: 'Model settings saved' }).waitFor({ timeout: 10000 });
    const saved = fx.backend.readSettings().model_overrides;
    assert.deepEqual(saved['ollama:other:1b'], OTHER_OVERRIDE);
    assert.deepEqual(saved['ollama:llama3:latest'], {
      context_length: 16384,
      temperature: 0.7,
      top_p: 0.8,
      repeat_penalty: 1.1,
      num_gpu: null,
      gpu_offload: 'max',
      use_ttl: true,
      ttl_seconds: 3600,
      keep_alive_seconds: 300,
      flash_attention: false,
      offload_kv_cache_to_gpu: true
    });
    await page.context().close();
  });

  test('a running context of 8192 against a next load of 4096 reloads: unload, then load with 4096', async () => {
    const page = await fx.open('/');
    const phi = page.locator('.loaded-model-row[data-model-id="ollama:phi3:mini"]');
    await phi.waitFor({ timeout: 20000 });
    assert.match(await phi.textContent(), /ctx 8,192/);
    // The model's capabilities (the defaults' 16,384 among them) come back only after the edit:
    // a late reply must not undo it.
    /** @type {() => void} */
    let answer = () => {};
    const held = new Promise((resolve) => (answer = () => resolve(undefined)));
    await page.route('**/api/models/capabilities?*', async (route) => {
      await held;
      await route.continue();
    });
    const capabilities = page.waitForResponse((r) => r.url().includes('/api/models/capabilities?'));
    await phi.click();
    const panel = page.locator('.model-settings-panel');
    await panel.getByTestId('context-length').fill('4096');
    answer();
    await capabilities;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await panel.getByTestId('context-length').inputValue(), '4096');
    assert.equal(await panel.getByTestId('context-applied').textContent().then((t) => t?.trim()), '8,192');
    const before = generateCalls().length;
    await panel.getByRole('button', { name: 'Reload to apply' }).click();
    const deadline = Date.now() + 15000;
    while (generateCalls().length < before + 2 && Date.now() < deadline) await page.waitForTimeout(50);
    const [unload, load] = generateCalls().slice(before);
    assert.equal(unload?.model, 'phi3:mini');
    assert.equal(unload?.keep_alive, 0);
    assert.equal(load?.model, 'phi3:mini');
    assert.equal(load?.options?.num_ctx, 4096);
    await page.context().close();
  });

  test('a load from the dialog shows its loading row at once with a 3 % bar', async () => {
    fx.ollama.on('POST /api/generate', async (req) => {
      const body = JSON.parse(req.body || '{}');
      if (body.keep_alive !== 0) await new Promise((r) => setTimeout(r, 1500));
      if (body.keep_alive === 0) fx.ollama.state.running = fx.ollama.state.running.filter((n) => n !== body.model);
      else if (!fx.ollama.state.running.includes(body.model)) fx.ollama.state.running.push(body.model);
      return { json: { done: true } };
    });
    const page = await fx.open('/');
    await page.locator('.loaded-model-row').first().waitFor({ timeout: 20000 });
    await page.getByRole('button', { name: '+ Load Model' }).click();
    const entry = page.locator('.load-pick-entry[data-model-id="ollama:llama3:latest"]');
    await entry.waitFor();
    // The custom provider Lab is OpenAI-compatible: the server cannot load its models, so the
    // dialog does not offer them (the installed list holds them).
    const installed = await (await fetch(`${fx.backend.url}/api/models/installed`)).json();
    assert.ok(installed.some((/** @type {any} */ m) => m.provider === 'lab'), JSON.stringify(installed));
    assert.deepEqual(
      await page.locator('.load-pick-entry').evaluateAll((els) => els.map((el) => el.getAttribute('data-model-id'))),
      ['ollama:llama3:latest']
    );
    await entry.click();
    // The first look of the row's bar, recorded as the page draws it: the server's own load
    // tracking reports a percent soon after.
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.firstBar = null;
      const observer = new MutationObserver(() => {
        const bar = document.querySelector(
          '.loaded-model-row[data-model-id="ollama:llama3:latest"] [data-testid="load-progress"]'
        );
        if (bar) {
          w.firstBar = { style: bar.getAttribute('style'), dialogOpen: document.querySelector('.load-dialog') !== null };
          observer.disconnect();
        }
      });
      observer.observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    const loadsBefore = generateCalls().length;
    await page.locator('.load-dialog').getByRole('button', { name: 'Load', exact: true }).click();
    const row = page.locator('.loaded-model-row[data-model-id="ollama:llama3:latest"]');
    const bar = row.getByTestId('load-progress');
    await bar.waitFor();
    const first = await page.evaluate(() => /** @type {any} */ (window).firstBar);
    assert.deepEqual(first, { style: 'width: 3%;', dialogOpen: false });
    assert.match(await row.textContent(), /Cancel/);
    await bar.waitFor({ state: 'detached', timeout: 15000 });
    const load = generateCalls().slice(loadsBefore).find((b) => b.keep_alive !== 0);
    assert.equal(load?.model, 'llama3:latest');
    assert.equal(load?.options?.num_ctx, 16384);
    await row.locator('.status-label', { hasText: 'READY' }).waitFor({ timeout: 10000 });
    await screenshot(page, 'home-active');
    await page.context().close();
  });

  test('the cURL button copies a request to the loopback bridge URL', async () => {
    const page = await fx.open('/');
    const phi = page.locator('.loaded-model-row[data-model-id="ollama:phi3:mini"]');
    await phi.waitFor({ timeout: 20000 });
    await phi.getByRole('button', { name: 'cURL' }).click();
    await phi.getByRole('button', { name: 'Copied' }).waitFor();
    const body = JSON.stringify({ model: 'ollama/phi3:mini', messages: [{ role: 'user', content: 'Hello' }] });
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      `curl http://127.0.0.1:${fx.backend.port}/v1/chat/completions -H 'Content-Type: application/json' -d '${body}'`
    );
    assert.equal(await page.locator('.model-settings-panel').count(), 0);
    await page.context().close();
  });

  test('the docked model undocks when ejected, and when deleted after the confirmation', async () => {
    fx.ollama.state.running = ['phi3:mini', 'llama3:latest'];
    fx.ollama.on('DELETE /api/delete', (req) => {
      const { name } = JSON.parse(req.body || '{}');
      fx.ollama.state.models = fx.ollama.state.models.filter((m) => m.name !== name);
      fx.ollama.state.running = fx.ollama.state.running.filter((n) => n !== name);
      return { json: {} };
    });
    await fx.backend.refreshStatus();
    const page = await fx.open('/');
    const panel = page.locator('.model-settings-panel');
    const rowOf = (/** @type {string} */ id) => page.locator(`.loaded-model-row[data-model-id="${id}"]`);

    const llama = rowOf('ollama:llama3:latest');
    await llama.waitFor({ timeout: 20000 });
    await llama.click();
    await panel.waitFor();
    await llama.getByRole('button', { name: 'Eject' }).click();
    await panel.waitFor({ state: 'detached', timeout: 10000 });

    const phi = rowOf('ollama:phi3:mini');
    await phi.click();
    await panel.waitFor();
    await phi.getByRole('button', { name: 'Delete' }).click();
    const confirm = page.locator('.confirm-dialog');
    assert.equal((await confirm.locator('.confirm-message').textContent())?.trim(), 'phi3:mini — Ollama');
    // The confirmation sits on the dialogs' shared backdrop, which covers the whole page.
    const backdrop = page.locator('.modal-backdrop');
    assert.deepEqual(
      await backdrop.evaluate((el) => [getComputedStyle(el).position, getComputedStyle(el).zIndex]),
      ['fixed', '1000']
    );
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await panel.waitFor({ state: 'detached', timeout: 10000 });
    await phi.waitFor({ state: 'detached', timeout: 10000 });
    assert.deepEqual(
      fx.ollama.requestsTo('DELETE', '/api/delete').map((r) => JSON.parse(r.body).name),
      ['phi3:mini']
    );
    await page.context().close();
  });

  for (const [stored, height] of [
    ['900', 560],
    ['abc', 220]
  ]) {
    test(`a stored developer log height of ${stored} opens at ${height} px`, async () => {
      const page = await fx.open('/', { storage: { 'lumivane.devLogsHeight': stored } });
      await page.getByRole('button', { name: /Developer Logs/ }).click();
      const body = page.getByTestId('dev-logs-body');
      await body.waitFor({ timeout: 20000 });
      assert.equal(await body.evaluate((el) => el.getBoundingClientRect().height), height);
      await page.context().close();
    });
  }
  // Last in this file: it stops the fake Ollama.
  test('the load-error dialog shows what a refusing or unreachable provider said, cleaned', async () => {
    const memory = 'model requires more system memory (5.6 GiB) than is available (2.1 GiB)';
    fx.ollama.on('POST /api/generate', { status: 500, json: { error: memory } });
    const page = await fx.open('/');
    const dialog = page.locator('.load-error-dialog');
    const loadLlama = async () => {
      await page.getByRole('button', { name: '+ Load Model' }).click();
      await page.locator('.load-pick-entry[data-model-id="ollama:llama3:latest"]').click({ timeout: 20000 });
    };
    const send = () => page.locator('.load-dialog').getByRole('button', { name: 'Load', exact: true }).click();

    await loadLlama();
    await send();
    await dialog.waitFor({ timeout: 15000 });
    assert.equal(await dialog.locator('.load-error-detail').textContent(), memory);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    await loadLlama();
    await fx.ollama.stop();
    await send();
    await dialog.waitFor({ timeout: 15000 });
    assert.equal(await dialog.locator('.load-error-detail').textContent(), 'Could not connect: Connection refused');
    await page.context().close();
  });
});
