// Starts the real server, `lumivane --headless`, with a settings directory of its own seeded with
// the given settings, on a free port chosen by the server itself.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** Servers still running; killed when the test process exits, however it ends. */
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

/** A complete settings record with the server's defaults (the reader needs the required keys). */
export const DEFAULT_SETTINGS = Object.freeze({
  setup_complete: false,
  server_port: 8787,
  ollama_url: 'http://127.0.0.1:11434',
  lmstudio_url: 'http://127.0.0.1:1234',
  lmstudio_token: null,
  launch: { open_app: true, open_browser: false, remember_last: true },
  last_interface: 'app',
  exit: { confirm_if_busy: true, stop_providers: false },
  locale: 'en',
  model_defaults: { context_length: 8192, temperature: 0.7, gpu_offload: 'max', ttl_seconds: 3600, keep_alive_seconds: 300, flash_attention: false },
  model_overrides: {},
  ollama_enabled: true,
  lmstudio_enabled: true,
  theme: 'system',
  custom_providers: [],
  usage_data_enabled: true
});

/**
 * @param {{ settings?: Record<string, unknown>, env?: Record<string, string>, binary?: string, timeoutMs?: number }} [options]
 */
export async function startBackend(options = {}) {
  const binary = options.binary ?? process.env.LUMIVANE_BIN;
  if (!binary) throw new Error('LUMIVANE_BIN names the lumivane binary (ui/tests/run-e2e.sh sets it)');
  const work = mkdtempSync(join(tmpdir(), 'lumivane-e2e-'));
  const config = join(work, 'config');
  mkdirSync(join(config, 'lumivane'), { recursive: true });
  mkdirSync(join(work, 'home'), { recursive: true });
  const settingsPath = join(config, 'lumivane', 'settings.json');
  // Unreachable providers by default, so nothing on this machine answers for them.
  const settings = {
    ...DEFAULT_SETTINGS,
    setup_complete: true,
    ollama_url: 'http://127.0.0.1:9',
    lmstudio_url: 'http://127.0.0.1:9',
    usage_data_enabled: false,
    ...options.settings
  };
  writeFileSync(settingsPath, JSON.stringify(settings, null, 2));
  const port = 20000 + Math.floor(Math.random() * 20000);
  const env = { ...process.env, HOME: join(work, 'home'), XDG_CONFIG_HOME: config, LUMIVANE_SERVER_PORT: String(port), LOG_FILTER: 'info', OLLAMA_HOST: '', ...options.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  let server = await spawnServer(binary, env, options.timeoutMs ?? 15000);
  const boundPort = server.port;
  return {
    url: `http://127.0.0.1:${boundPort}`,
    port: boundPort,
    settingsPath,
    /** What the running server (the last one started) wrote. */
    log: () => server.log(),
    readSettings: () => JSON.parse(readFileSync(settingsPath, 'utf8')),
    /**
     * Makes the server ask the providers afresh and broadcast the new status now (it saves its
     * own settings unchanged, which ends with a refresh), instead of waiting for its poller.
     */
    async refreshStatus() {
      const current = await (await fetch(`http://127.0.0.1:${boundPort}/api/settings`)).json();
      const res = await fetch(`http://127.0.0.1:${boundPort}/api/settings`, {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(current)
      });
      if (!res.ok) throw new Error(`refresh failed: ${res.status} ${await res.text()}`);
      return (await fetch(`http://127.0.0.1:${boundPort}/api/status`)).json();
    },
    /** Ends the server (SIGTERM, as a user's stop) and keeps its settings directory. */
    async kill() {
      await server.end();
    },
    /** Starts the server again on the same settings directory and the same port. */
    async restart() {
      await server.end();
      server = await spawnServer(binary, { ...env, LUMIVANE_SERVER_PORT: String(boundPort) }, options.timeoutMs ?? 15000);
      if (server.port !== boundPort) {
        await server.end();
        throw new Error(`the restarted server bound ${server.port}, not ${boundPort}`);
      }
    },
    async stop() {
      await server.end();
      rmSync(work, { recursive: true, force: true });
    }
  };
}

/**
 * Starts one `lumivane --headless` and waits for the port it bound.
 * @param {string} binary @param {Record<string, string | undefined>} env @param {number} timeoutMs
 */
async function spawnServer(binary, env, timeoutMs) {
  const child = spawn(binary, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.on('exit', () => running.delete(child));
  let log = '';
  child.stdout.on('data', (c) => (log += c));
  child.stderr.on('data', (c) => (log += c));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  /** @type {number} */
  const port = await new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error(`lumivane did not start:\n${log}`)), timeoutMs);
    const check = () => {
      const m = /Lumivane server listening on \S*:(\d+)/.exec(log);
      if (m) {
        clearTimeout(deadline);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on('data', check);
    child.stderr.on('data', check);
    child.on('exit', (code) => {
      clearTimeout(deadline);
      reject(new Error(`lumivane exited (${code}):\n${log}`));
    });
  });
  // A server that ends before the test ends it is a fault of the server: say so with what it
  // wrote, as the tests that follow only see their connections refused.
  let ending = false;
  child.on('exit', (code, signal) => {
    if (!ending) process.stderr.write(`lumivane on port ${port} exited on its own (${signal ?? `code ${code}`}); it wrote:\n${log.slice(-20000)}\n`);
  });
  return {
    port,
    log: () => log,
    async end() {
      ending = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(killer);
      }
    }
  };
}
