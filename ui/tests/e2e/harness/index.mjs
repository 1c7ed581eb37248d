// The browser-test harness in one import: the real server with seeded settings, fake providers,
// Chromium, the fake page bridge and screenshots. See ui/tests/README.md.
import { startBackend } from './backend.mjs';
import { launchBrowser } from './browser.mjs';
import { installFakeBridge } from './fake-bridge.mjs';
import { startFakeLmStudio, startFakeOllama, startFakeOpenAi } from './fake-providers.mjs';

export * from './backend.mjs';
export * from './browser.mjs';
export * from './fake-bridge.mjs';
export * from './fake-providers.mjs';
export * from './until.mjs';
export * from './axe.mjs';

/**
 * Starts fake Ollama and LM Studio (and a custom OpenAI-compatible provider when asked), the
 * server with settings pointing at them, and a browser.
 * @param {{
 *   settings?: Record<string, unknown>,
 *   ollama?: Parameters<typeof startFakeOllama>[0] | false,
 *   lmstudio?: Parameters<typeof startFakeLmStudio>[0] | false,
 *   openai?: Parameters<typeof startFakeOpenAi>[0],
 *   browserArgs?: string[],
 * }} [options]
 */
export async function startDashboard(options = {}) {
  const stops = [];
  try {
    const ollama = options.ollama === false ? null : await startFakeOllama(options.ollama);
    if (ollama) stops.push(() => ollama.stop());
    const lmstudio = options.lmstudio === false ? null : await startFakeLmStudio(options.lmstudio);
    if (lmstudio) stops.push(() => lmstudio.stop());
    const openai = options.openai ? await startFakeOpenAi(options.openai) : null;
    if (openai) stops.push(() => openai.stop());
    /** @type {Record<string, unknown>} */
    const settings = {};
    if (ollama) settings.ollama_url = ollama.url;
    if (lmstudio) settings.lmstudio_url = lmstudio.url;
    if (openai) {
      settings.custom_providers = [{ id: 'custom1', name: 'Test API', url: openai.url, token: null, enabled: true, api_type: 'openai' }];
    }
    const backend = await startBackend({ settings: { ...settings, ...options.settings } });
    stops.push(() => backend.stop());
    const browser = await launchBrowser({ args: options.browserArgs });
    stops.push(() => browser.close());
    return {
      backend,
      ollama,
      lmstudio,
      openai,
      browser,
      /**
       * A new page in a fresh context; with `bridge` the fake page bridge is installed first.
       * @param {{ bridge?: import('./fake-bridge.mjs').FakeBridgeScript | false, colorScheme?: 'light' | 'dark' }} [pageOptions]
       */
      async newPage(pageOptions = {}) {
        const context = await browser.newContext({ colorScheme: pageOptions.colorScheme ?? 'dark', viewport: { width: 1280, height: 800 } });
        if (pageOptions.bridge) await installFakeBridge(context, pageOptions.bridge);
        return context.newPage();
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
