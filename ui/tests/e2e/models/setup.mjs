// The models pages' browser fixture: fake Ollama and LM Studio, an OpenAI-compatible custom
// provider "Lab" (id "lab"), an empty stand-in for the registry's sites, the real server
// configured for them, and Chromium.
import {
  DEFAULT_SETTINGS,
  installFakeBridge,
  launchBrowser,
  startBackend,
  startFakeLmStudio,
  startFakeOllama,
  startFakeOpenAi,
  startFakePeer
} from '../harness/index.mjs';

/**
 * @param {{
 *   ollama?: Parameters<typeof startFakeOllama>[0],
 *   lmstudio?: Parameters<typeof startFakeLmStudio>[0],
 *   settings?: Record<string, unknown>
 * }} script
 */
export async function startModelsFixture(script = {}) {
  const stops = [];
  try {
    const ollama = await startFakeOllama(script.ollama);
    stops.push(() => ollama.stop());
    const lmstudio = await startFakeLmStudio(script.lmstudio);
    stops.push(() => lmstudio.stop());
    const lab = await startFakeOpenAi({ models: ['gpt-lab'] });
    stops.push(() => lab.stop());
    // The registry's sites (model details of the settings panel) are a peer that knows nothing,
    // so no test reaches the internet.
    const registry = await startFakePeer();
    stops.push(() => registry.stop());
    const backend = await startBackend({
      env: { HF_ENDPOINT: registry.url, LUMIVANE_OLLAMA_SITE_URL: registry.url },
      settings: {
        ollama_url: ollama.url,
        lmstudio_url: lmstudio.url,
        custom_providers: [{ id: 'lab', name: 'Lab', url: lab.url, token: null, enabled: true, api_type: 'openai' }],
        ...script.settings,
        model_defaults: { ...DEFAULT_SETTINGS.model_defaults, ...(/** @type {any} */ (script.settings)?.model_defaults) }
      }
    });
    stops.push(() => backend.stop());
    const browser = await launchBrowser();
    stops.push(() => browser.close());
    return {
      ollama,
      lmstudio,
      lab,
      registry,
      backend,
      /**
       * A fresh page at the given path, booted into the shell, with clipboard access; with
       * `bridge` it is a desktop window (the fake page bridge, which also brings the status footer).
       * @param {string} path
       * @param {{
       *   storage?: Record<string, string>, viewport?: { width: number, height: number },
       *   bridge?: import('../harness/fake-bridge.mjs').FakeBridgeScript
       * }} [options]
       */
      async open(path, options = {}) {
        const context = await browser.newContext({
          colorScheme: 'dark',
          viewport: options.viewport ?? { width: 1400, height: 900 }
        });
        if (options.bridge) await installFakeBridge(context, options.bridge);
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: backend.url });
        if (options.storage) {
          await context.addInitScript((entries) => {
            for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          }, options.storage);
        }
        const page = await context.newPage();
        await page.goto(`${backend.url}${path}`);
        return page;
      },
      async stop() {
        for (const stop of stops.reverse()) await stop().catch(() => {});
      }
    };
  } catch (e) {
    for (const stop of stops.reverse()) await stop().catch(() => {});
    throw e;
  }
}
