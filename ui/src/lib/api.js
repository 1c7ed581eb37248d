// The API client: where the local server is (the API base), the one request helper every call
// goes through, the named operations, and the texts a failed answer turns into.
import { DEFAULT_API_BASE, explicitApiBase } from './apiBase.js';
import { COMMANDS, LOOPBACK_HOSTS, getBridge, invoke, isWebviewOrigin } from './bridge.js';

export { DEFAULT_API_BASE };

/** @returns {{ protocol: string, hostname: string, origin: string, search?: string } | null} */
function pageLocation() {
  return typeof window === 'undefined' || typeof location === 'undefined' ? null : location;
}

/** @param {{ protocol: string }} loc */
function isHttpPage(loc) {
  return loc.protocol === 'http:' || loc.protocol === 'https:';
}

/**
 * A page served over HTTP(S), not from the shell's own origin (the shell serves its pages on its
 * own scheme, so its host name alone, "localhost", does not mark them).
 * @param {{ protocol: string, hostname: string }} loc
 */
function servedOverHttp(loc) {
  return isHttpPage(loc) && !isWebviewOrigin(loc);
}

/**
 * Works out the API base once for an environment (exported for tests).
 * @param {{ location: { protocol: string, hostname: string, origin: string, search?: string } | null, bridge: boolean, invoke: (cmd: string) => Promise<unknown> }} env
 * @returns {Promise<string>}
 */
export async function computeApiBase(env) {
  const loc = env.location;
  if (!loc) return DEFAULT_API_BASE;
  if (env.bridge) {
    if (servedOverHttp(loc) && LOOPBACK_HOSTS.includes(loc.hostname)) {
      return loc.origin;
    }
    /** @type {unknown} */
    let answer;
    try {
      answer = await env.invoke(COMMANDS.getApiBase);
    } catch (e) {
      // A window of the application's own whose shell cannot say: an explicit ?api= stands in.
      const explicit = isHttpPage(loc) ? null : explicitApiBase(loc.search);
      if (explicit) return explicit;
      throw e;
    }
    if (typeof answer !== 'string' || answer.trim() === '') {
      throw new Error(`Invalid API base: ${typeof answer === 'string' ? answer : JSON.stringify(answer)}`);
    }
    return answer.endsWith('/') ? answer.slice(0, -1) : answer;
  }
  return isHttpPage(loc) ? loc.origin : (explicitApiBase(loc.search) ?? DEFAULT_API_BASE);
}

/**
 * The API base worked out anew, without the page's cached answer: the splash page asks on every
 * try while the server may still be choosing its port.
 * @returns {Promise<string>}
 */
export function freshApiBase() {
  return computeApiBase({ location: pageLocation(), bridge: getBridge() !== null, invoke: (cmd) => invoke(cmd) });
}

/** @type {string | null} */
let resolvedBase = null;
/** @type {Promise<string> | null} */
let pendingBase = null;

/**
 * The API base, resolved once per page; every caller shares the one resolution, and a failed
 * resolution stays failed until the page is loaded again.
 * @returns {Promise<string>}
 */
export function resolveApiBase() {
  if (resolvedBase !== null) return Promise.resolve(resolvedBase);
  if (!pendingBase) {
    pendingBase = computeApiBase({ location: pageLocation(), bridge: getBridge() !== null, invoke: (cmd) => invoke(cmd) }).then(
      (base) => {
        resolvedBase = base;
        return base;
      }
    );
  }
  return pendingBase;
}

/**
 * The API base right now for an environment (exported for tests): the resolved one, else the
 * page's own origin when it came over HTTP(S); in a desktop window without either it fails with
 * "API base not ready"; else the default base.
 * @param {{ resolved: string | null, location: { protocol: string, hostname: string, origin: string } | null, bridge: boolean }} env
 */
export function immediateApiBase(env) {
  if (env.resolved !== null) return env.resolved;
  if (env.location && servedOverHttp(env.location)) return env.location.origin;
  if (env.bridge) throw new Error('API base not ready');
  return DEFAULT_API_BASE;
}

/** The API base right now, without waiting (for the live channel's URL). */
export function apiBaseNow() {
  return immediateApiBase({ resolved: resolvedBase, location: pageLocation(), bridge: getBridge() !== null });
}

/** The live channel's WebSocket URL. */
export function liveChannelUrl() {
  return `${apiBaseNow().replace(/^http/, 'ws')}/api/ws`;
}

/** Forgets the resolved base (tests only). */
export function resetApiBaseForTests() {
  resolvedBase = null;
  pendingBase = null;
}

// Start the resolution as soon as a page loads the module.
if (typeof window !== 'undefined') resolveApiBase().catch(() => {});

const MAX_ERROR_BODY = 160;

/**
 * The short text for a failed answer.
 * @param {number} status
 * @param {string} statusText
 * @param {string} body
 */
export function errorText(status, statusText, body) {
  if (!body) return statusText || `HTTP ${status}`;
  let parsed;
  let isJson = false;
  try {
    parsed = JSON.parse(body);
    isJson = true;
  } catch {
    isJson = false;
  }
  if (isJson) {
    if (parsed && typeof parsed === 'object') {
      const error = parsed.error;
      if (typeof error === 'string') return error;
      if (error && typeof error === 'object' && error.message) return String(error.message);
      if (parsed.message) return String(parsed.message);
    }
  } else {
    const head = body.trim().toLowerCase();
    if (body.length > MAX_ERROR_BODY || head.startsWith('<!doctype') || head.startsWith('<html')) return `HTTP ${status}`;
  }
  return body.length > MAX_ERROR_BODY ? `${body.slice(0, MAX_ERROR_BODY)}…` : body;
}

/**
 * The message a JSON object carries: `error.message`, its own `message`, or a text `error`
 * (non-blank texts, trimmed).
 * @param {string} text
 */
function jsonMessage(text) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const error = parsed.error;
  if (error && typeof error === 'object' && typeof error.message === 'string' && error.message.trim()) {
    return error.message.trim();
  }
  if (typeof parsed.message === 'string' && parsed.message.trim()) return parsed.message.trim();
  if (typeof error === 'string' && error.trim()) return error.trim();
  return null;
}

// The server's own wording of a failed exchange with a provider or a registry, which names the
// URL it asked: "error sending request for url (http://…): could not connect: Connection refused".
const EXCHANGE_FAILURE = /^error (?:sending request|reading response body) for url \(.*?\):\s*/i;

/**
 * A failure text as people read it: the message of a JSON answer inside it (from its first "{"
 * when the whole is not JSON), and what went wrong with an exchange without the server's wording
 * around it ("Could not connect: Connection refused"). Other texts come back trimmed.
 * @param {string} text
 */
export function cleanErrorText(text) {
  const trimmed = String(text ?? '').trim();
  const whole = jsonMessage(trimmed);
  if (whole) return whole;
  const brace = trimmed.indexOf('{');
  if (brace >= 0) {
    const inner = jsonMessage(trimmed.slice(brace));
    if (inner) return inner;
  }
  if (EXCHANGE_FAILURE.test(trimmed)) {
    const what = trimmed.replace(EXCHANGE_FAILURE, '').trim();
    if (what) return what.charAt(0).toUpperCase() + what.slice(1);
  }
  return trimmed;
}

const LOAD_PREFIXES = [
  /^LM Studio load failed:\s*\d+\s+[A-Za-z0-9_ ]*\s*/i,
  /^Ollama load failed:\s*\d+\s+[A-Za-z0-9_ ]*\s*/i
];

/**
 * The cleaned text of a failed model load, for the load-error dialog.
 * @param {string} text
 */
export function loadErrorText(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return 'Failed to load model.';
  const cleaned = cleanErrorText(trimmed);
  if (cleaned !== trimmed) return cleaned;
  // Text with no message found (with or without a "{") loses the provider's prefix.
  let rest = trimmed;
  for (const prefix of LOAD_PREFIXES) rest = rest.replace(prefix, '');
  rest = rest.trim();
  return rest || trimmed;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/**
 * A byte count as "1.5 KB"; "—" for 0 or no value.
 * @param {number | null | undefined} bytes
 */
export function formatBytes(bytes) {
  if (!bytes || typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

/**
 * The one request helper: JSON in and out, the Content-Type header on every request, never
 * credentials or an Authorization header. A non-2xx answer fails with its error text.
 * @param {string} path
 * @param {{ method?: string, body?: string }} [options]
 */
export async function apiRequest(path, options = {}) {
  const base = await resolveApiBase();
  const res = await fetch(`${base}${path}`, {
    method: options.method ?? 'GET',
    headers: { 'Content-Type': 'application/json' },
    body: options.body,
    credentials: 'omit'
  });
  if (!res.ok) {
    const body = await res.text().catch(() => '');
    throw new Error(errorText(res.status, res.statusText, body));
  }
  return res.json();
}

/**
 * One GET that only looks at the status, for the boot's probes: resolves to the answer of a 2xx,
 * else fails with "HTTP " and the status. `base` overrides the page's API base for a caller that
 * asks the shell for the server's address on every try (the splash page).
 * @param {string} path
 * @param {string} [base]
 * @returns {Promise<Response>}
 */
export async function directGet(path, base) {
  const root = base ?? (await resolveApiBase());
  const res = await fetch(`${root}${path}`, { headers: { 'Content-Type': 'application/json' }, credentials: 'omit' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res;
}

/**
 * Whether GET /api/health answers 2xx (a failure or another status gives false).
 * @param {string} [base]
 * @returns {Promise<boolean>}
 */
export const probeHealth = (base) => directGet('/api/health', base).then(
  () => true,
  () => false
);

/** The settings record of a 2xx GET /api/settings, read for the boot's setup redirect. */
export const bootSettings = () => directGet('/api/settings').then((res) => res.json());

/**
 * The boot-time provider scan at a given base (the splash reads it where the health route
 * answered); fails on a failed request.
 * @param {string} base
 * @returns {Promise<{ total: number, done: number, pending: string[], finished: boolean }>}
 */
export const providerScanAt = (base) => directGet('/api/boot/providers', base).then((res) => res.json());

/**
 * Asks for the provider scan at a given base; the answer and any failure are ignored.
 * @param {string} base
 * @returns {Promise<void>}
 */
export const requestProviderScan = (base) => directGet('/api/boot/providers', base).then(
  () => {},
  () => {}
);

/** @param {string} path @param {unknown} [body] */
function post(path, body) {
  return apiRequest(path, body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) });
}

/** @param {import('./types.js').ModelRef} m */
function modelRef(m) {
  return { provider: m.provider, model: m.model, instance_id: m.instance_id ?? null };
}

/** @typedef {import('./types.js').Settings} Settings */
/** @typedef {import('./types.js').ProviderStatus} ProviderStatus */
/** @typedef {import('./types.js').ModelRef} ModelRef */
/** @typedef {{ found: boolean, url: string | null, version: string | null }} DiscoveredProvider */

/** @type {() => Promise<unknown>} */
export const health = () => apiRequest('/api/health');
/** @type {() => Promise<{ vram_bytes: number | null }>} */
export const systemInfo = () => apiRequest('/api/system/info');
/** @type {() => Promise<import('./types.js').StatusSnapshot>} */
export const status = () => apiRequest('/api/status');
/** @type {() => Promise<import('./types.js').ProviderScan>} */
export const providerScan = () => apiRequest('/api/boot/providers');
/** @type {() => Promise<Settings>} */
export const settings = () => apiRequest('/api/settings');
/** @type {() => Promise<import('./types.js').NetworkInfo>} */
export const network = () => apiRequest('/api/network');
/** @type {(record: Settings) => Promise<Settings>} the whole record in, the saved record back */
export const saveSettings = (record) => apiRequest('/api/settings', { method: 'PUT', body: JSON.stringify(record) });
/** @type {() => Promise<{ ollama: ProviderStatus, lmstudio: ProviderStatus }>} */
export const testProviders = () => post('/api/providers/test');
/** @type {() => Promise<{ ollama: DiscoveredProvider, lmstudio: DiscoveredProvider }>} */
export const discoverProviders = () => apiRequest('/api/providers/discover');
/**
 * @param {{ url: string, token?: string | null, api_type: string }} p
 * @returns {Promise<{ connected: boolean, error: string | null, model_count: number }>}
 */
export const testCustomProvider = (p) =>
  post('/api/providers/test-custom', { url: p.url, token: p.token ?? null, api_type: p.api_type });
/** @type {(record: Settings) => Promise<Settings>} the whole record in, the saved record back */
export const completeSetup = (record) => post('/api/setup/complete', record);
/** @type {(request: object) => Promise<unknown>} a load request in, the whole answer back */
export const loadModel = (request) => post('/api/models/load', request);
/** @type {(m: ModelRef) => Promise<unknown>} */
export const unloadModel = (m) => post('/api/models/unload', modelRef(m));
/** @type {(m: ModelRef) => Promise<unknown>} */
export const forceStopModel = (m) => post('/api/models/force-stop', modelRef(m));
/** @type {() => Promise<unknown>} */
export const unloadAll = () => post('/api/models/unload-all');
/** @type {() => Promise<import('./types.js').ModelRecord[]>} */
export const installedModels = () => apiRequest('/api/models/installed');
/** @type {(m: ModelRef) => Promise<{ note?: string | null }>} */
export const deleteModel = (m) => post('/api/models/delete', modelRef(m));

/**
 * The query text of a registry search (form encoding), in the server's parameter order.
 * @param {{ q?: string, provider?: string, format?: string, task?: string, sort?: string, offset?: number, limit?: number }} p
 */
export function searchQuery(p) {
  const query = new URLSearchParams();
  if (p.q) query.set('q', p.q);
  if (p.provider && p.provider !== 'all') query.set('provider', p.provider);
  if (p.format) query.set('format', p.format);
  if (p.task) query.set('task', p.task);
  if (p.sort) query.set('sort', p.sort);
  if (typeof p.offset === 'number') query.set('offset', String(p.offset));
  if (typeof p.limit === 'number') query.set('limit', String(p.limit));
  return query.toString();
}

/** @type {(p: Parameters<typeof searchQuery>[0]) => Promise<import('./types.js').SearchResponse>} */
export const searchModels = (p) => apiRequest(`/api/models/search?${searchQuery(p)}`);

/**
 * @param {{ source: string, id: string, siblings?: string[] | null }} p
 * @returns {Promise<import('./types.js').ModelDetails>}
 */
export function modelDetails(p) {
  const query = new URLSearchParams({ source: p.source, id: p.id });
  if (p.siblings && p.siblings.length > 0) query.set('siblings', p.siblings.join(','));
  return apiRequest(`/api/models/details?${query.toString()}`);
}

/**
 * @param {{ provider: string, name: string, filename?: string | null }} p
 * @returns {Promise<{ job_id: string }>}
 */
export function pullModel(p) {
  /** @type {Record<string, string>} */
  const body = { provider: p.provider, name: p.name };
  if (p.filename) body.filename = p.filename;
  return post('/api/models/pull', body);
}

/** @type {(jobId: string) => Promise<import('./types.js').PullJob>} the job id sent as given */
export const pullStatus = (jobId) => apiRequest(`/api/models/pull/${jobId}`);

/** @type {(provider: string, model: string) => Promise<import('./types.js').ModelCapabilities>} */
export const modelCapabilities = (provider, model) =>
  apiRequest(`/api/models/capabilities?provider=${encodeURIComponent(provider)}&model=${encodeURIComponent(model)}`);

/**
 * Posts a usage report to the API base; the answer and any failure are ignored.
 * @param {'/api/telemetry/screen' | '/api/telemetry/activity'} path
 * @param {object} body
 */
export async function postUsageReport(path, body) {
  try {
    const base = await resolveApiBase();
    await fetch(`${base}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit'
    });
  } catch {
    // Usage reports are best effort.
  }
}
