// A scripted stand-in for the desktop shell's page bridge, installed before any page script runs
// (Playwright's addInitScript) under the bridge's global name. It records every call in
// `window.__fakeBridge.calls`, answers from its script, emits events on demand
// (`window.__fakeBridge.emit(event, payload)`), and fakes the window's size, scale factor and
// maximised state, `set_size`, the updater and the process restart. Command names come from the
// dashboard's one list (shell-names.json), as the page's own calls do.
import names from '../../../src/lib/shell-names.json' with { type: 'json' };

/**
 * @typedef {{
 *   answers?: Record<string, unknown>,
 *   errors?: Record<string, string>,
 *   apiBase?: string | null,
 *   version?: string,
 *   window?: { width?: number, height?: number, scale?: number, maximized?: boolean },
 *   update?: object | null,
 *   downloadEvents?: { event: string, data?: object }[],
 *   downloadError?: string | null
 * }} FakeBridgeScript
 * `answers`: command → the value it answers; `errors`: command → the error text it rejects with;
 * `apiBase`: the answer of get_api_base (default: the page's origin); `window`: logical size,
 * scale factor and maximised flag; `update`: the updater check's answer (default none);
 * `downloadEvents`: the progress messages download_and_install sends.
 */

/**
 * Runs in the page. Kept free of outside references: Playwright sends its source text.
 * @param {{ entry: string, commands: Record<string, string>, script: FakeBridgeScript }} arg
 */
function fakeBridgeInit({ entry, commands, script }) {
  const win = { width: 1600, height: 1000, scale: 1, maximized: false, ...(script.window ?? {}) };
  /** @type {{ command: string, args: any, at: number }[]} */
  const calls = [];
  /** @type {Map<string, Set<(payload: any) => void>>} */
  const listeners = new Map();
  const plain = (args) => JSON.parse(JSON.stringify(args ?? {}, (_k, v) => (typeof v === 'function' ? '[function]' : v)));
  const has = (obj, key) => obj && Object.prototype.hasOwnProperty.call(obj, key);

  async function answer(command, args) {
    if (has(script.errors, command)) throw script.errors[command];
    if (has(script.answers, command)) return script.answers[command];
    switch (command) {
      case commands.getApiBase:
        return script.apiBase ?? location.origin;
      case commands.appVersion:
        return script.version ?? '0.1.61';
      case commands.windowInnerSize:
        return { width: Math.round(win.width * win.scale), height: Math.round(win.height * win.scale) };
      case commands.windowScaleFactor:
        return win.scale;
      case commands.windowIsMaximized:
        return win.maximized;
      case commands.windowSetSize:
        win.width = Number(args?.width ?? win.width);
        win.height = Number(args?.height ?? win.height);
        return null;
      case commands.updaterCheck:
        return script.update ?? null;
      case commands.updaterDownloadAndInstall: {
        const events = script.downloadEvents ?? [
          { event: 'Started', data: { contentLength: 1000 } },
          { event: 'Progress', data: { chunkLength: 500 } },
          { event: 'Progress', data: { chunkLength: 500 } },
          { event: 'Finished' }
        ];
        for (const message of events) {
          await new Promise((r) => setTimeout(r, 0));
          if (typeof args?.onEvent === 'function') args.onEvent(message);
        }
        if (script.downloadError) throw script.downloadError;
        return null;
      }
      case commands.processRestart:
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  const bridge = {
    isFake: true,
    invoke(command, args) {
      calls.push({ command, args: plain(args), at: Date.now() });
      return answer(command, args);
    },
    async listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    }
  };
  Object.defineProperty(window, entry, { value: bridge, configurable: false, writable: false });
  Object.defineProperty(window, '__fakeBridge', {
    value: {
      calls,
      window: win,
      emit(event, payload) {
        for (const handler of listeners.get(event) ?? []) handler(payload);
      },
      listenerCount: (event) => listeners.get(event)?.size ?? 0
    }
  });
}

/**
 * Installs the fake bridge in every document the page (or context) loads from now on.
 * @param {import('playwright-core').Page | import('playwright-core').BrowserContext} target
 * @param {FakeBridgeScript} [script]
 */
export async function installFakeBridge(target, script = {}) {
  await target.addInitScript(fakeBridgeInit, { entry: names.bridgeEntryPoint, commands: names.commands, script });
}

/**
 * The calls the page made so far, optionally of one command.
 * @param {import('playwright-core').Page} page
 * @param {string} [command]
 * @returns {Promise<{ command: string, args: any, at: number }[]>}
 */
export async function bridgeCalls(page, command) {
  const calls = await page.evaluate(() => /** @type {any} */ (window).__fakeBridge.calls);
  return command ? calls.filter((/** @type {any} */ c) => c.command === command) : calls;
}

/**
 * Emits a shell event to the page's listeners.
 * @param {import('playwright-core').Page} page
 * @param {string} event
 * @param {unknown} payload
 */
export async function emitBridgeEvent(page, event, payload) {
  await page.evaluate(([e, p]) => /** @type {any} */ (window).__fakeBridge.emit(e, p), [event, payload]);
}
