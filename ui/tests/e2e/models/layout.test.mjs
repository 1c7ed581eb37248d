// The home page and the models page with the settings panel docked, on a laptop screen and a
// large one, in a desktop window (so the status footer shows): names keep their width, nothing in
// a row draws over anything else, and the panel's controls stay inside the visible area, also
// once the page has scrolled.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

const details = { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_K_M' };
const OLLAMA_MODELS = [
  'llama3.1:8b-instruct-q4_K_M',
  'mistral-nemo:12b-instruct-2407-q8_0',
  'qwen2.5-coder:14b-instruct-q5_K_M',
  'deepseek-r1:7b',
  'phi3:mini',
  'nomic-embed-text:latest'
];
const DOCKED = 'ollama:mistral-nemo:12b-instruct-2407-q8_0';

/**
 * Runs in the page: what is wrong with the layout, as readable lines (none when all is well).
 * @param {{ rowSelector: string }} arg
 */
function layoutFaults({ rowSelector }) {
  const faults = [];
  const box = (/** @type {Element} */ el) => el.getBoundingClientRect();
  const label = (/** @type {Element} */ el) =>
    `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.textContent ?? '').trim().slice(0, 30)}"`;
  const shown = (/** @type {Element} */ el) => {
    const r = box(el);
    return r.width > 0 && r.height > 0;
  };
  const overlap = (/** @type {DOMRect} */ a, /** @type {DOMRect} */ b) =>
    Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

  // The parts of a row that must each keep a place of their own.
  const PARTS = [
    '.copyable-name',
    '.type-badge',
    '.status-label',
    '.request-pill',
    '.provider-chip',
    '.ctx-badge',
    '.chip-overflow > .meta-chip',
    '.chip-overflow > .badge',
    '.overflow-badge',
    '.provider-url',
    '.badge.processing',
    '.badge.queue',
    'button',
    '.bridge-only'
  ].join(', ');

  const rows = [...document.querySelectorAll(rowSelector)];
  if (rows.length === 0) faults.push(`no rows (${rowSelector})`);
  for (const row of rows) {
    const id = row.getAttribute('data-model-id');
    const name = row.querySelector('.copyable-text');
    // A name shows whole, or at least 160 px of it when it is longer.
    if (!name || box(name).width <= 0) faults.push(`${id}: the name has no width`);
    else if (name.clientWidth < Math.min(name.scrollWidth, 160)) faults.push(`${id}: the name is squeezed (${name.clientWidth}px of ${name.scrollWidth}px)`);
    const url = row.querySelector('.provider-url');
    if (url && url.scrollWidth > url.clientWidth + 1) faults.push(`${id}: the provider URL is cut`);
    const parts = [...row.querySelectorAll(PARTS)].filter((el) => shown(el) && !el.closest('.chip-measure'));
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        if (parts[i].contains(parts[j]) || parts[j].contains(parts[i])) continue;
        if (overlap(box(parts[i]), box(parts[j]))) faults.push(`${id}: ${label(parts[i])} overlaps ${label(parts[j])}`);
      }
    }
    const rowBox = box(row);
    for (const part of parts) {
      const r = box(part);
      if (r.left < rowBox.left - 0.5 || r.right > rowBox.right + 0.5) faults.push(`${id}: ${label(part)} sticks out of its row`);
    }
  }

  const panel = document.querySelector('.model-settings-panel');
  if (!panel) {
    faults.push('no settings panel');
    return faults;
  }
  const footer = document.querySelector('.shell-footer');
  if (!footer) faults.push('no status footer');
  const bottom = footer ? box(footer).top : innerHeight;
  if (box(panel).bottom > bottom + 0.5) faults.push(`the panel ends at ${box(panel).bottom}px, below the visible area (${bottom}px)`);
  const controls = [...panel.querySelectorAll('button, [role="tab"]')].filter(
    (el) => shown(el) && !el.classList.contains('panel-resize-handle') && !el.closest('.panel-body')
  );
  if (!controls.some((el) => el.textContent?.includes('Save for this model'))) faults.push('no "Save for this model" button');
  for (const el of controls) {
    const r = box(el);
    if (r.top < 0 || r.bottom > bottom + 0.5) {
      faults.push(`${label(el)} lies outside the visible area (${r.top}–${r.bottom}px of ${bottom}px)`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !el.contains(hit)) faults.push(`${label(el)} is covered by ${hit ? label(hit) : 'nothing'}`);
  }
  return faults;
}

describe('pages with the settings panel docked', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({
      ollama: {
        models: OLLAMA_MODELS.map((name) => ({ name, size: 4661224676, details })),
        running: [...OLLAMA_MODELS]
      },
      lmstudio: {
        models: [
          {
            key: 'lmstudio-community/meta-llama-3.1-8b-instruct',
            type: 'llm',
            format: 'gguf',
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

  /**
   * The faults of the page once its layout has settled (chips are measured after they are
   * drawn), or the last ones seen when it does not settle.
   * @param {import('playwright-core').Page} page @param {string} rowSelector
   */
  async function settledFaults(page, rowSelector) {
    let faults = [];
    for (const deadline = Date.now() + 10000; Date.now() < deadline; await page.waitForTimeout(50)) {
      faults = await page.evaluate(layoutFaults, { rowSelector });
      if (faults.length === 0) break;
    }
    return faults;
  }

  for (const [width, height] of [
    [1280, 720],
    [1600, 1000]
  ]) {
    for (const [path, rowSelector] of [
      ['/', '.loaded-model-row'],
      ['/models', '.model-card']
    ]) {
      test(`${path} at ${width} × ${height}`, async () => {
        const page = await fx.open(path, { viewport: { width, height }, bridge: { version: '0.1.61' } });
        const docked = page.locator(`${rowSelector}[data-model-id="${DOCKED}"]`);
        await docked.waitFor({ timeout: 20000 });
        await docked.click();
        await page.locator('.model-settings-panel').waitFor();
        assert.deepEqual(await settledFaults(page, rowSelector), [], 'at the top of the page');
        if (path === '/' && width === 1280) await screenshot(page, `home-panel-${width}x${height}`);

        // At the end of a long list the panel still shows whole (it stays in place).
        await page.locator('.shell-scroll').evaluate((el) => el.scrollTo(0, el.scrollHeight));
        assert.deepEqual(await settledFaults(page, rowSelector), [], 'scrolled to the end');
        await page.context().close();
      });
    }
  }
});
