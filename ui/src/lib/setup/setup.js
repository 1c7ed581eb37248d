// The setup wizard's logic: its starting record, the wait for the server, the record it opens
// with, what a provider scan changes, the provider badges, and the finish.
import { COMMANDS } from '../bridge.js';
import { DEFAULT_PUBLIC_HOSTNAME } from '../urls.js';

/** The wizard's record before the server's has loaded (the settings file's defaults, but an
 * empty LM Studio token; the server fills in what is missing here). */
export const SETUP_INITIAL_RECORD = Object.freeze({
  setup_complete: false,
  server_port: 8787,
  ollama_url: 'http://127.0.0.1:11434',
  lmstudio_url: 'http://127.0.0.1:1234',
  lmstudio_token: '',
  launch: { open_app: true, open_browser: false, remember_last: true },
  last_interface: 'app',
  exit: { confirm_if_busy: true, stop_providers: false },
  locale: 'en',
  theme: 'system',
  model_defaults: {
    context_length: 8192,
    temperature: 0.7,
    gpu_offload: 'max',
    ttl_seconds: 3600,
    keep_alive_seconds: 300,
    flash_attention: false
  },
  ollama_enabled: true,
  lmstudio_enabled: true,
  public_hostname: DEFAULT_PUBLIC_HOSTNAME,
  tls_enabled: false,
  serve_on_lan: false,
  public_port: 443,
  usage_data_enabled: true
});

/** A fresh, deep copy of the starting record. */
export function initialRecord() {
  return structuredClone({ ...SETUP_INITIAL_RECORD, launch: { ...SETUP_INITIAL_RECORD.launch } });
}

export const AWAIT_SERVER_ATTEMPTS = 20;
export const AWAIT_SERVER_GAP_MS = 250;

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Waits for the server: up to 20 health checks, 250 ms apart after each failure. Resolves true
 * on the first success and false after the last failure; never rejects.
 * @param {() => Promise<unknown>} health
 * @param {{ attempts?: number, gapMs?: number, wait?: (ms: number) => Promise<unknown> }} [options]
 */
export async function awaitServer(health, options = {}) {
  const attempts = options.attempts ?? AWAIT_SERVER_ATTEMPTS;
  const wait = options.wait ?? sleep;
  for (let i = 0; i < attempts; i++) {
    try {
      await health();
      return true;
    } catch {
      if (i + 1 < attempts) await wait(options.gapMs ?? AWAIT_SERVER_GAP_MS);
    }
  }
  return false;
}

/**
 * The record the wizard opens with: the starting record overlaid with every field of the
 * server's, setup not complete.
 * @param {any} server
 */
export function openingRecord(server) {
  const record = { ...initialRecord(), ...(server && typeof server === 'object' ? structuredClone(server) : {}) };
  record.setup_complete = false;
  return record;
}

/**
 * Takes a scan's found addresses into the record: a provider found with a non-empty URL
 * replaces that provider's URL, whatever the user typed.
 * @param {any} record changed in place
 * @param {any} result the discovery reply
 */
export function applyDiscovery(record, result) {
  const ollama = result?.ollama;
  if (ollama?.found === true && typeof ollama.url === 'string' && ollama.url !== '') record.ollama_url = ollama.url;
  const lmstudio = result?.lmstudio;
  if (lmstudio?.found === true && typeof lmstudio.url === 'string' && lmstudio.url !== '') {
    record.lmstudio_url = lmstudio.url;
  }
}

/**
 * A provider card's badge: "scanning" while the first answer is awaited, then "found" or
 * "missing" from the last answer (a later scan keeps it until its own answer comes).
 * @param {boolean} scanning
 * @param {any} result the last discovery reply, or null
 * @param {'ollama' | 'lmstudio'} which
 * @returns {'scanning' | 'found' | 'missing'}
 */
export function providerBadge(scanning, result, which) {
  if (scanning && !result) return 'scanning';
  return result?.[which]?.found === true ? 'found' : 'missing';
}

/**
 * Trusts the local certificate through the shell.
 * @param {() => Promise<unknown>} trust the shell's trust command
 * @returns {Promise<{ trusted: boolean, trustFailed: boolean }>}
 */
export async function trustCertificate(trust) {
  try {
    await trust();
    return { trusted: true, trustFailed: false };
  } catch {
    return { trusted: false, trustFailed: true };
  }
}

/**
 * The finish: marks setup complete with the whole record, hands the saved record to the shell,
 * trusts the certificate when TLS is on, and reads the network record. Rejects only when the
 * completion itself fails.
 * @param {any} record
 * @param {{ completeSetup: (r: any) => Promise<any>, network: () => Promise<any>, invoke: (command: string, args?: object) => Promise<unknown> }} deps
 * @returns {Promise<{ record: any, network: any, trusted: boolean, trustFailed: boolean }>}
 */
export async function finishSetup(record, deps) {
  const saved = await deps.completeSetup(record);
  deps.invoke(COMMANDS.saveAppSettings, { settings: saved }).catch(() => {});
  let trust = { trusted: false, trustFailed: false };
  if (saved?.tls_enabled === true) trust = await trustCertificate(() => deps.invoke(COMMANDS.trustLocalCertificate));
  let network = null;
  try {
    network = await deps.network();
  } catch {
    network = null;
  }
  return { record: saved, network, ...trust };
}
