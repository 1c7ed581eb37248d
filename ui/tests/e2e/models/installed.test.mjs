// The installed models tab against the real server: LM Studio and the custom provider "Lab"
// have models, Ollama has none.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

const NOTE = 'LM Studio has no delete API — model unloaded only. Remove files from LM Studio UI.';
const row = (/** @type {string} */ id) => `.model-card[data-model-id="${id}"]`;

describe('installed models tab', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({
      ollama: { models: [] },
      lmstudio: {
        models: [
          { key: 'qwen2.5-7b-instruct', type: 'llm', state: 'not-loaded' },
          {
            key: 'org/loaded-model',
            type: 'llm',
            state: 'loaded',
            loaded_instances: [{ id: 'inst-1', config: { context_length: 4096 } }]
          }
        ]
      }
    });
  });
  after(async () => {
    await fx?.stop();
  });

  /** @param {string} path */
  async function openInstalled(path = '/models?tab=installed') {
    const page = await fx.open(path);
    await page.locator(row('lab:gpt-lab')).waitFor({ timeout: 20000 });
    return page;
  }

  test('groups LM Studio then Lab, without an Ollama group', async () => {
    const page = await openInstalled('/models');
    const labels = await page.locator('.installed-group-head .group-label').allTextContents();
    assert.deepEqual(labels.map((l) => l.trim()), ['LM Studio', 'Lab']);
    assert.equal(await page.locator('h1').first().textContent(), 'Models');
    await screenshot(page, 'models-installed');
    await page.context().close();
  });

  test('a custom OpenAI-compatible model is bridge only: it highlights but opens no panel', async () => {
    const page = await openInstalled();
    const lab = page.locator(row('lab:gpt-lab'));
    assert.match(await lab.textContent(), /Bridge only/);
    assert.equal(await lab.locator('button').filter({ hasText: /Dock|Delete/ }).count(), 0);
    await lab.click();
    await page.waitForSelector(`${row('lab:gpt-lab')}.selected`);
    assert.equal(await page.locator('.model-settings-panel').count(), 0);
    await page.context().close();
  });

  test('Dock and the copy button leave the row unselected; a refused load opens the load-error dialog', async () => {
    fx.lmstudio.on('POST /api/v1/models/load', { status: 400, json: { error: { message: 'no memory' } } });
    const page = await openInstalled();
    const qwen = page.locator(row('lmstudio:qwen2.5-7b-instruct'));

    await qwen.locator('.copy-btn').first().click();
    // The page's write to the clipboard finishes after the click.
    let copied = '';
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await page.waitForTimeout(25)) {
      copied = await page.evaluate(() => navigator.clipboard.readText());
      if (copied === 'lmstudio/qwen2.5-7b-instruct') break;
    }
    assert.equal(copied, 'lmstudio/qwen2.5-7b-instruct');

    await qwen.getByRole('button', { name: 'Dock' }).click();
    const dialog = page.locator('.load-error-dialog');
    await dialog.waitFor({ timeout: 10000 });
    assert.match(await dialog.textContent(), /Failed to load the model/);
    assert.match(await dialog.textContent(), /no memory/);
    assert.match(await page.locator('.page-alert').textContent(), /no memory/);
    assert.equal(await page.locator(`${row('lmstudio:qwen2.5-7b-instruct')}.selected`).count(), 0);
    assert.equal(await page.locator('.model-settings-panel').count(), 0);
    const loads = fx.lmstudio.requestsTo('POST', '/api/v1/models/load');
    assert.equal(JSON.parse(loads.at(-1)?.body ?? '{}').model, 'qwen2.5-7b-instruct');
    await page.context().close();
  });

  test('a refused unload shows the alert and a toast but no load-error dialog', async () => {
    fx.lmstudio.on('POST /api/v1/models/unload', { status: 500, json: { error: { message: 'instance busy' } } });
    const page = await openInstalled();
    await page.locator(row('lmstudio:org/loaded-model')).getByRole('button', { name: 'Undock' }).click();
    await page.locator('.page-alert.error', { hasText: 'instance busy' }).waitFor({ timeout: 10000 });
    await page.locator('.toast-error', { hasText: 'instance busy' }).waitFor();
    assert.equal(await page.locator('.load-error-dialog').count(), 0);
    const unloads = fx.lmstudio.requestsTo('POST', '/api/v1/models/unload');
    assert.equal(JSON.parse(unloads.at(-1)?.body ?? '{}').instance_id, 'inst-1');
    await page.context().close();
  });

  test("an LM Studio delete shows the provider's note as a warning", async () => {
    const page = await openInstalled();
    await page.locator(row('lmstudio:qwen2.5-7b-instruct')).getByRole('button', { name: 'Delete' }).click();
    const confirm = page.locator('.confirm-dialog');
    assert.match(await confirm.textContent(), /qwen2\.5-7b-instruct — LM Studio/);
    await confirm.getByRole('button', { name: 'Delete' }).click();
    const alert = page.locator('.page-alert');
    await alert.waitFor({ timeout: 10000 });
    assert.equal((await alert.locator('.page-alert-text').textContent())?.trim(), NOTE);
    assert.match((await alert.getAttribute('class')) ?? '', /\bwarn\b/);
    await page.context().close();
  });

  test('a selected model that leaves the snapshot loses its selection and stays closed when it comes back', async () => {
    const page = await openInstalled();
    const qwen = page.locator(row('lmstudio:qwen2.5-7b-instruct'));
    await qwen.click();
    const panel = page.locator('.model-settings-panel');
    await panel.waitFor();
    const kept = fx.lmstudio.state.models;
    try {
      fx.lmstudio.state.models = kept.filter((m) => m.key !== 'qwen2.5-7b-instruct');
      await fx.backend.refreshStatus();
      await qwen.waitFor({ state: 'detached', timeout: 10000 });
      assert.equal(await panel.count(), 0);
      fx.lmstudio.state.models = kept;
      await fx.backend.refreshStatus();
      await qwen.waitFor({ timeout: 10000 });
      // The row and a panel kept for it would come with the same snapshot.
      assert.equal(await panel.count(), 0);
      assert.equal(await page.locator(`${row('lmstudio:qwen2.5-7b-instruct')}.selected`).count(), 0);
    } finally {
      fx.lmstudio.state.models = kept;
    }
    await page.context().close();
  });

  test('deleting the selected model closes the settings panel', async () => {
    fx.lmstudio.on('POST /api/v1/models/unload', { json: {} });
    const page = await openInstalled();
    const loaded = page.locator(row('lmstudio:org/loaded-model'));
    await loaded.click();
    await page.locator('.model-settings-panel').waitFor();
    assert.match((await page.locator('.models-page').getAttribute('class')) ?? '', /has-settings-panel/);
    await loaded.getByRole('button', { name: 'Delete' }).click();
    await page.locator('.confirm-dialog').getByRole('button', { name: 'Delete' }).click();
    await page.locator('.model-settings-panel').waitFor({ state: 'detached', timeout: 10000 });
    await page.context().close();
  });
});
