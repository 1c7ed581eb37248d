// The accessibility tests' browser fixture: fake Ollama (one model loaded, one that loads, one
// whose load the provider refuses), fake LM Studio with one model, an OpenAI-compatible custom
// provider "Lab", an empty stand-in for the registry's sites, the real server and Chromium.
import {
  launchBrowser,
  startBackend,
  startFakeLmStudio,
  startFakeOllama,
  startFakeOpenAi,
  startFakePeer
} from '../harness/index.mjs';

const details = { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_0' };

/** The model whose load Ollama refuses, and the refusal. */
export const REFUSED_MODEL = 'broken:7b';
export const REFUSAL = 'model requires more system memory (48.0 GiB) than is available (7.6 GiB)';

export async function startA11yFixture() {
  /** @type {(() => Promise<unknown>)[]} */
  const stops = [];
  try {
    const ollama = await startFakeOllama({
      models: [
        { name: 'llama3:latest', size: 4661224676, details },
        { name: 'phi3:mini', size: 2176178913, details },
        { name: REFUSED_MODEL, size: 41234567890, details }
      ],
      running: ['phi3:mini']
    });
    stops.push(() => ollama.stop());
    ollama.on('POST /api/generate', (req) => {
      const body = JSON.parse(req.body || '{}');
      if (body.model === REFUSED_MODEL) return { status: 500, json: { error: REFUSAL } };
      const running = ollama.state.running;
      if (body.keep_alive === 0) ollama.state.running = running.filter((n) => n !== body.model);
      else if (!running.includes(body.model)) running.push(body.model);
      return { json: { done: true } };
    });
    const lmstudio = await startFakeLmStudio();
    stops.push(() => lmstudio.stop());
    const lab = await startFakeOpenAi({ models: ['gpt-lab'] });
    stops.push(() => lab.stop());
    // The registry's sites (model details of the settings panel) know nothing here, so no test
    // reaches the internet.
    const registry = await startFakePeer();
    stops.push(() => registry.stop());
    const backend = await startBackend({
      env: { HF_ENDPOINT: registry.url, LUMIVANE_OLLAMA_SITE_URL: registry.url },
      settings: {
        ollama_url: ollama.url,
        lmstudio_url: lmstudio.url,
        custom_providers: [{ id: 'lab', name: 'Lab', url: lab.url, token: null, enabled: true, api_type: 'openai' }]
      }
    });
    stops.push(() => backend.stop());
    const browser = await launchBrowser();
    stops.push(() => browser.close());
    return {
      ollama,
      backend,
      /**
       * A fresh page at `path` in the given colour scheme (the settings' theme follows the system).
       * @param {string} path
       * @param {{ colorScheme?: 'dark' | 'light', width?: number, height?: number }} [options]
       */
      async open(path, options = {}) {
        const context = await browser.newContext({
          colorScheme: options.colorScheme ?? 'dark',
          viewport: { width: options.width ?? 1280, height: options.height ?? 720 }
        });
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
