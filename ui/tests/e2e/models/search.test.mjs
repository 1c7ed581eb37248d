// The registry search tab and the details sidebar against the real server. The registry's search
// and details answers are page routes that count their requests; download jobs are pushed into
// the live channel's socket.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeFindings, screenshot, until } from '../harness/index.mjs';
import { startModelsFixture } from './setup.mjs';

const CATALOGUE = {
  id: 'ollama:llama3.2',
  name: 'llama3.2',
  display_name: 'Llama 3.2',
  source: 'ollama',
  official: true,
  description: 'Meta small models',
  formats: ['ollama'],
  pulls: 12000,
  size_text: '2.0GB',
  updated_at: '2025-01-02T00:00:00Z',
  url: 'https://ollama.com/library/llama3.2',
  pullable_via: ['ollama'],
  pull_name: 'llama3.2',
  quant_variants: [
    { filename: 'llama3.2:3b', quant: '3b', format: 'ollama' },
    { filename: 'llama3.2:1b', quant: '1b', format: 'ollama' }
  ]
};
const HUB = {
  id: 'hf:org/Model-GGUF',
  name: 'org/Model-GGUF',
  source: 'huggingface',
  official: false,
  description: 'A community conversion with tool calling',
  formats: ['gguf', 'mlx'],
  downloads: 5400,
  likes: 12,
  size_bytes: 4 * 1024 ** 3,
  architecture: 'qwen2',
  updated_at: '2025-02-01T00:00:00Z',
  url: 'javascript:alert(1)',
  pullable_via: ['ollama', 'lmstudio'],
  pull_name: 'hf.co/org/Model-GGUF',
  tags: ['gguf', 'tools', 'text-generation', 'en'],
  quant_variants: []
};
const OLLAMA_ONLY = {
  id: 'hf:someone/only-ollama',
  name: 'someone/only-ollama',
  source: 'huggingface',
  official: false,
  downloads: 10,
  pullable_via: ['ollama'],
  quant_variants: []
};
const HUB_DETAILS = {
  description: 'A community conversion with tool calling',
  pipeline_tag: 'text-generation',
  license: 'apache-2.0',
  url: 'https://huggingface.co/org/Model-GGUF',
  downloads: 5400,
  formats: ['gguf', 'mlx'],
  tags: HUB.tags,
  readme_md:
    '---\nlicense: apache-2.0\n---\n# Model card\n\nSome **text**.\n\n<img src="https://evil.example/x.png"><script>window.__pwned = 1</script>\n\n![logo](/assets/logo.png)',
  quant_variants: [
    { filename: 'Model-Q4_K_M.gguf', quant: 'Q4_K_M', format: 'GGUF', size_bytes: 4 * 1024 ** 3 },
    { filename: 'org/Model-MLX-4bit', quant: '4bit', format: 'MLX', size_bytes: 3 * 1024 ** 3, repo_id: 'org/Model-MLX-4bit' }
  ],
  related_models: [{ id: 'hf:org/Other', name: 'org/Other', source: 'huggingface', downloads: 99, likes: 3 }],
  pull_repo_id: 'org/Model-GGUF'
};

const card = (/** @type {string} */ id) => `.search-card[data-result-id="${id}"]`;

/**
 * Routes the registry search and details answers for a page and counts the requests; `answer`
 * picks the search reply for a query.
 * @param {import('playwright-core').Page} page
 * @param {(params: URLSearchParams) => any} answer
 */
async function routeRegistry(page, answer) {
  const searches = /** @type {URLSearchParams[]} */ ([]);
  const details = /** @type {URLSearchParams[]} */ ([]);
  await page.route('**/api/models/search?*', (route) => {
    const params = new URL(route.request().url()).searchParams;
    searches.push(params);
    return route.fulfill({ json: answer(params) });
  });
  await page.route('**/api/models/details?*', (route) => {
    const params = new URL(route.request().url()).searchParams;
    details.push(params);
    const id = params.get('id');
    const json = id === HUB.name ? HUB_DETAILS : { description: 'details', readme_md: null, quant_variants: [], related_models: [] };
    return route.fulfill({ json });
  });
  return { searches, details };
}

const allThree = () => ({ results: [CATALOGUE, HUB, OLLAMA_ONLY], total: 3, has_more: false });

describe('registry search tab', () => {
  /** @type {Awaited<ReturnType<typeof startModelsFixture>>} */
  let fx;
  before(async () => {
    fx = await startModelsFixture({ ollama: { models: [] }, lmstudio: { models: [] } });
  });
  after(async () => {
    await fx?.stop();
  });

  /**
   * @param {(params: URLSearchParams) => any} answer
   * @param {Parameters<typeof fx.open>[1]} [options]
   */
  async function openSearch(answer = allThree, options = {}) {
    /** @type {Awaited<ReturnType<typeof routeRegistry>>} */
    let counts = { searches: [], details: [] };
    const page = await fx.open('/models?tab=search', {
      ...options,
      setup: async (p) => {
        counts = await routeRegistry(p, answer);
        await options.setup?.(p);
      }
    });
    await page.locator('.search-card').first().waitFor({ timeout: 20000 });
    return { page, ...counts };
  }

  test('typing "qwen" quickly sends one request, 350 ms after the last key', async () => {
    const { page, searches } = await openSearch(allThree, {
      setup: async (p) => {
        await p.clock.install();
        // The page's own record of when each search left, in page time.
        await p.addInitScript(() => {
          const sent = [];
          Object.defineProperty(window, '__searchesSent', { value: sent });
          const original = window.fetch;
          window.fetch = (input, init) => {
            const url = String(input instanceof Request ? input.url : input);
            if (url.includes('/api/models/search')) sent.push({ url, at: Date.now() });
            return original(input, init);
          };
        });
      }
    });
    assert.equal(searches.length, 1, 'one browse search on entering the tab');
    assert.equal(searches[0].toString(), 'sort=popular&offset=0&limit=10');
    const pageNow = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(pageNow + 5000);
    await page.locator('.search-input').pressSequentially('qwen');
    const lastKey = await page.evaluate(() => Date.now());
    await page.clock.runFor(349);
    const early = await page.evaluate(() => /** @type {any} */ (window).__searchesSent.filter((s) => s.url.includes('q=')));
    assert.deepEqual(early, []);
    await page.clock.runFor(1);
    await until(() => searches.length === 2, 'the typed search');
    const sent = await page.evaluate(() => /** @type {any} */ (window).__searchesSent.filter((s) => s.url.includes('q=')));
    assert.equal(sent.length, 1);
    assert.equal(sent[0].at - lastKey, 350);
    assert.equal(searches[1].toString(), 'q=qwen&sort=popular&offset=0&limit=10');
    await page.clock.runFor(2000);
    assert.equal(searches.length, 2);
    await page.context().close();
  });

  test('a failed first browse shows the failure in the alert and the browse prompt', async () => {
    const page = await fx.open('/models?tab=search', {
      setup: (p) => p.route('**/api/models/search?*', (route) => route.fulfill({ status: 502, contentType: 'text/plain', body: 'registry down' }))
    });
    const alert = page.locator('.search-alert');
    await alert.waitFor({ timeout: 20000 });
    assert.equal((await alert.textContent())?.trim(), 'registry down');
    assert.equal(
      (await page.locator('.empty-state .empty-title').textContent())?.trim(),
      'No popular models available. Check your connection or try a search.'
    );
    assert.equal(await page.locator('.search-sentinel').count(), 0);
    await page.context().close();
  });

  test('turning back to the tab keeps a typed search and browses again only with an empty box', async () => {
    const { page, searches } = await openSearch();
    await page.locator('.search-input').fill('llama');
    await until(() => searches.length === 2, 'the typed search');
    const subnav = page.locator('.shell-subnav');
    await subnav.getByRole('link', { name: 'Installed' }).click();
    await page.locator('.search-tab').waitFor({ state: 'detached' });
    await subnav.getByRole('link', { name: 'Search & Download' }).click();
    await page.locator('.search-card').first().waitFor();
    assert.equal(await page.locator('.search-input').inputValue(), 'llama');
    assert.equal(searches.length, 2);
    await page.locator('.search-input').fill('');
    await until(() => searches.length === 3, 'the browse search after clearing');
    await subnav.getByRole('link', { name: 'Installed' }).click();
    await subnav.getByRole('link', { name: 'Search & Download' }).click();
    await until(() => searches.length === 4, 'the browse search on turning back');
    assert.equal(searches[3].get('q'), null);
    await page.context().close();
  });

  test('a page repeating held ids appends only the new ones and the total never drops', async () => {
    const first = Array.from({ length: 10 }, (_, i) => ({ ...OLLAMA_ONLY, id: `r${i}`, name: `someone/m${i}`, downloads: 100 - i }));
    const { page, searches } = await openSearch((params) =>
      params.get('offset') === '0'
        ? { results: first, total: 12, has_more: true }
        : { results: [first[9], { ...first[0], id: 'r10', name: 'someone/m10', downloads: 1 }], total: 3, has_more: false }
    );
    // The sentinel may already be within 240 px of the window; else scrolling brings it there.
    await until(async () => {
      if (searches.length >= 2) return true;
      await page.mouse.wheel(0, 1000);
      return false;
    }, 'the second page');
    assert.equal(searches[1].get('offset'), '10');
    await until(async () => (await page.locator('.search-card').count()) === 11, 'eleven rows');
    await page.locator('.search-sentinel').waitFor({ state: 'detached' });
    assert.equal((await page.locator('.result-count').textContent())?.trim(), '11 models');
    await page.context().close();
  });

  test('the LM Studio filter hides a result only Ollama can download', async () => {
    const { page, searches } = await openSearch();
    assert.equal(await page.locator(card(OLLAMA_ONLY.id)).count(), 1);
    await page.getByRole('tab', { name: 'LM Studio' }).click();
    await until(() => searches.length === 2, 'the filtered search');
    assert.equal(searches[1].get('provider'), 'lmstudio');
    await page.locator(card(HUB.id)).waitFor();
    assert.equal(await page.locator(card(OLLAMA_ONLY.id)).count(), 0);
    assert.equal(await page.locator(card(CATALOGUE.id)).count(), 0);
    assert.equal(await page.getByRole('tab', { name: 'LM Studio' }).getAttribute('aria-selected'), 'true');
    // The chips are one Tab stop; arrows choose the next one.
    await page.keyboard.press('ArrowRight');
    await until(() => searches.length === 3, 'the search for the next chip');
    assert.equal(searches[2].get('provider'), 'huggingface');
    assert.equal(await page.getByRole('tab', { name: 'HuggingFace' }).evaluate((el) => el === document.activeElement), true);
    assert.deepEqual(
      await page.getByRole('tab').evaluateAll((tabs) => tabs.map((el) => el.getAttribute('tabindex'))),
      ['-1', '-1', '-1', '0']
    );
    await page.context().close();
  });

  test('a pending job at 0 % shows "Queued" and a 4 % bar', async () => {
    /** @type {import('playwright-core').WebSocketRoute[]} */
    const sockets = [];
    const { page } = await openSearch(allThree, {
      setup: (p) =>
        p.routeWebSocket(/\/api\/ws$/, (ws) => {
          ws.connectToServer();
          sockets.push(ws);
        })
    });
    await until(() => sockets.length > 0, 'the live channel');
    sockets.at(-1)?.send(
      JSON.stringify({ job_id: 'j1', provider: 'ollama', model: 'llama3.2:latest', status: 'pending', total_bytes: 0, downloaded_bytes: 0, percent: 0, message: null, error: null, updated_at: '2025-01-01T00:00:00Z' })
    );
    const row = page.locator(card(CATALOGUE.id));
    await row.locator('.row-job-label', { hasText: 'Queued' }).waitFor();
    assert.equal((await row.locator('.row-job-label').textContent())?.trim(), 'Queued');
    assert.equal(await row.locator('.row-job-fill').evaluate((el) => /** @type {HTMLElement} */ (el).style.width), '4%');
    assert.match((await row.getAttribute('class')) ?? '', /\bpulling\b/);
    sockets.at(-1)?.send(
      JSON.stringify({ job_id: 'j1', provider: 'ollama', model: 'llama3.2:latest', status: 'downloading', total_bytes: 10, downloaded_bytes: 4, percent: 42.4, message: null, error: null, updated_at: '2025-01-01T00:00:01Z' })
    );
    await row.locator('.row-job-label', { hasText: 'Downloading… 42%' }).waitFor();
    await page.context().close();
  });

  test('a download whose job cannot be read shows "Queued" at once and sends the catalogue tag', async () => {
    const pulls = /** @type {any[]} */ ([]);
    const { page } = await openSearch(allThree, {
      setup: async (p) => {
        await p.route('**/api/models/pull', (route) => {
          pulls.push(route.request().postDataJSON());
          return route.fulfill({ json: { job_id: 'job-9' } });
        });
        await p.route('**/api/models/pull/job-9', (route) => route.fulfill({ status: 500, body: 'job store busy' }));
      }
    });
    await page.locator(card(CATALOGUE.id)).click();
    const sidebar = page.locator('.search-detail-panel');
    const download = sidebar.getByRole('button', { name: 'Download to Ollama' });
    await download.waitFor();
    await until(() => download.isEnabled(), 'a connected Ollama');
    await download.click();
    const row = page.locator(card(CATALOGUE.id));
    await row.locator('.row-job-label', { hasText: 'Queued' }).waitFor();
    assert.equal(await row.locator('.row-job-fill').evaluate((el) => /** @type {HTMLElement} */ (el).style.width), '4%');
    assert.deepEqual(pulls, [{ provider: 'ollama', name: 'llama3.2:3b' }]);
    assert.equal(await page.locator('.search-alert').count(), 0);
    await page.context().close();
  });

  test('an MLX variant with the Ollama target cannot be downloaded there; the README is sanitised', async () => {
    const { page, details } = await openSearch();
    await page.locator(card(HUB.id)).click();
    const sidebar = page.locator('.search-detail-panel');
    await sidebar.locator('.markdown-body h1').waitFor();
    assert.equal(details.at(-1)?.get('id'), HUB.name);
    assert.equal(details.at(-1)?.get('source'), 'huggingface');
    // Both providers answer, so the first offer (Ollama) is chosen.
    await until(async () => (await sidebar.locator('.ui-select-label').textContent())?.trim() === 'Ollama', 'the Ollama target');
    // The target's select keeps its label and chevron on one line on this page too.
    const label = await sidebar.locator('.ui-select-label').boundingBox();
    const chevron = await sidebar.locator('.ui-select-chevron').boundingBox();
    assert.ok(label && chevron && Math.abs(label.y + label.height / 2 - (chevron.y + chevron.height / 2)) < 4, 'label and chevron side by side');
    await sidebar.getByRole('option', { name: /MLX/ }).click();
    assert.equal(
      (await sidebar.locator('.variant-note').textContent())?.trim(),
      'This file format can only be downloaded with LM Studio.'
    );
    await sidebar.getByRole('option', { name: /Q4_K_M/ }).click();
    await sidebar.getByRole('button', { name: 'Download to Ollama' }).waitFor();
    const readme = await sidebar.locator('.markdown-body').innerHTML();
    assert.doesNotMatch(readme, /evil\.example|<script|license: apache/);
    assert.match(readme, /src="https:\/\/ollama\.com\/assets\/logo\.png"/);
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__pwned), undefined);
    // The result's javascript: address gives no "↗" link.
    assert.equal(await page.locator(`.search-row:has(${card(HUB.id)}) .source-link`).count(), 0);
    assert.equal(await page.locator(`.search-row:has(${card(CATALOGUE.id)}) .source-link`).getAttribute('rel'), 'noopener noreferrer');
    await screenshot(page, 'models-search-details');
    // A related model replaces the shown one, and focus follows to its name.
    await sidebar.getByRole('button', { name: /^Other/ }).click();
    await until(async () => (await sidebar.locator('.detail-name').textContent())?.trim() === 'Other', 'the related model');
    assert.equal(await sidebar.locator('.detail-name').evaluate((el) => el === document.activeElement), true);
    // The name shows before the details request reaches this process's route.
    await until(() => details.at(-1)?.get('id') === 'org/Other', "the related model's details asked for");
    await page.context().close();
  });

  test('pinned, the sidebar outlives a new search without its result; unpinned it closes; Escape closes only an unpinned one', async () => {
    const { page, searches } = await openSearch((params) =>
      params.get('q') === 'zzz' ? { results: [OLLAMA_ONLY], total: 1, has_more: false } : allThree()
    );
    const sidebar = page.locator('.search-detail-panel');
    const row = page.locator(card(HUB.id));

    await row.click();
    await sidebar.waitFor();
    await page.keyboard.press('Escape');
    await sidebar.waitFor({ state: 'detached' });
    assert.equal(await row.evaluate((el) => el === document.activeElement), true, 'focus back on the row');

    await row.click();
    await sidebar.getByRole('button', { name: 'Pin sidebar' }).click();
    assert.equal(await sidebar.getByRole('button', { name: 'Unpin sidebar' }).getAttribute('aria-pressed'), 'true');
    assert.match((await page.locator('.models-page').getAttribute('class')) ?? '', /has-search-sidebar/);
    await page.keyboard.press('Escape');
    await page.locator('.search-input').fill('zzz');
    await until(() => searches.length === 2, 'the new search');
    await page.locator(card(HUB.id)).waitFor({ state: 'detached' });
    assert.equal(await sidebar.count(), 1);
    assert.equal((await sidebar.locator('.detail-name').textContent())?.trim(), 'Model-GGUF');
    assert.equal(await page.evaluate(() => localStorage.getItem('lumivane-search-sidebar-pinned')), 'true');

    await sidebar.getByRole('button', { name: 'Unpin sidebar' }).click();
    await page.locator('.search-input').fill('');
    await until(() => searches.length === 3, 'the browse search');
    await page.locator(card(HUB.id)).click();
    await page.locator('.search-input').fill('zzz');
    await until(() => searches.length === 4, 'the second new search');
    await sidebar.waitFor({ state: 'detached' });
    await page.context().close();
  });

  for (const [stored, width] of /** @type {const} */ ([['1000', 640], ['abc', 300]])) {
    test(`a stored width of ${stored} opens the sidebar at ${width} px`, async () => {
      const { page } = await openSearch(allThree, { storage: { 'lumivane-search-sidebar-width': stored } });
      await page.locator(card(CATALOGUE.id)).click();
      const box = await page.locator('.search-detail-panel').boundingBox();
      assert.equal(Math.round(box?.width ?? 0), width);
      await page.context().close();
    });
  }

  for (const colorScheme of /** @type {const} */ (['dark', 'light'])) {
    test(`axe finds nothing serious in the results and the sidebar at 1280 × 720 (${colorScheme})`, async () => {
      const { page } = await openSearch(allThree, { colorScheme, viewport: { width: 1280, height: 720 } });
      assert.deepEqual(await axeFindings(page, { selector: '.search-tab' }), []);
      await screenshot(page, `models-search-${colorScheme}`);
      await page.locator(card(HUB.id)).click();
      await page.locator('.search-detail-panel .markdown-body').waitFor();
      assert.deepEqual(await axeFindings(page, { selector: '.search-detail-panel' }), []);
      await page.locator('.search-detail-panel').getByRole('button', { name: 'Pin sidebar' }).click();
      const sidebar = await page.locator('.search-detail-panel').boundingBox();
      const results = await page.locator('.search-tab').boundingBox();
      assert.ok(sidebar && results && results.x + results.width <= sidebar.x + 1, 'the pinned sidebar sits beside the results');
      assert.ok(sidebar.y + sidebar.height <= 720, 'the sidebar fits the window');
      await screenshot(page, `models-search-sidebar-${colorScheme}`);
      await page.context().close();
    });
  }
});
