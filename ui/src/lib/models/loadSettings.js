// Load settings of one model: where they come from (the settings' defaults, the model's own
// load configuration, a saved per-model override, the user's unsaved edits), how a provider's
// reported options are copied in, and the body of a load request per provider kind.
import { shortFloat } from './numberText.js';

/** @typedef {import('../types.js').DeepPartial<import('../types.js').ModelRecord>} ModelInput  a model record, read defensively */
/** @typedef {import('../types.js').DeepPartial<import('../types.js').Settings> | null | undefined} SettingsInput */

/**
 * @typedef {object} LoadSettings
 * @property {number} context_length
 * @property {number} temperature
 * @property {number} top_p
 * @property {number} repeat_penalty
 * @property {number | null} num_gpu
 * @property {string} gpu_offload "max", "off" or a fraction with two decimals ("0.45")
 * @property {boolean} use_ttl
 * @property {number} ttl_seconds
 * @property {number} keep_alive_seconds
 * @property {boolean} flash_attention
 * @property {boolean} offload_kv_cache_to_gpu
 */

/** The eleven keys of a load settings record, in the order a saved override writes them. */
export const LOAD_SETTING_KEYS = /** @type {const} */ ([
  'context_length',
  'temperature',
  'top_p',
  'repeat_penalty',
  'num_gpu',
  'gpu_offload',
  'use_ttl',
  'ttl_seconds',
  'keep_alive_seconds',
  'flash_attention',
  'offload_kv_cache_to_gpu'
]);

/** @param {unknown} v @returns {v is number} */
export const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);

/** @param {unknown} v @returns {v is Record<string, unknown>} */
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * @param {SettingsInput} settings the Settings record, or null
 * @returns {LoadSettings}
 */
export function defaultLoadSettings(settings) {
  const d = isObject(settings?.model_defaults) ? settings.model_defaults : {};
  return {
    context_length: d.context_length ?? 8192,
    temperature: d.temperature ?? 0.7,
    top_p: 0.9,
    repeat_penalty: 1.1,
    num_gpu: null,
    gpu_offload: d.gpu_offload ?? 'max',
    use_ttl: true,
    ttl_seconds: d.ttl_seconds ?? 3600,
    keep_alive_seconds: d.keep_alive_seconds ?? 300,
    flash_attention: d.flash_attention ?? false,
    offload_kv_cache_to_gpu: true
  };
}

/** @param {SettingsInput} settings @param {string} modelId */
export function hasModelOverride(settings, modelId) {
  const overrides = settings?.model_overrides;
  return isObject(overrides) && Object.hasOwn(overrides, modelId) && overrides[modelId] != null;
}

/**
 * The GPU offload text for a provider's `gpu` value: "max", "off" for 0, else its text form.
 * @param {unknown} gpu
 */
export function gpuOffloadFrom(gpu) {
  if (gpu === 'max') return 'max';
  if (gpu === 0 || gpu === '0') return 'off';
  return typeof gpu === 'string' ? gpu : JSON.stringify(gpu);
}

/**
 * Defaults, then what the model's load configuration says, then the saved override.
 * The context length never comes from the load configuration: that is the running context.
 * @param {ModelInput} model @param {SettingsInput} settings
 * @returns {LoadSettings}
 */
export function baseLoadSettings(model, settings) {
  const s = defaultLoadSettings(settings);
  const cfg = model?.load_config;
  if (isObject(cfg)) {
    for (const key of /** @type {const} */ (['temperature', 'top_p', 'repeat_penalty', 'num_gpu'])) {
      if (isNumber(cfg[key])) s[key] = cfg[key];
    }
    for (const key of ['ttl', 'ttl_seconds']) if (isNumber(cfg[key])) s.ttl_seconds = cfg[key];
    for (const key of ['keep_alive', 'keep_alive_seconds']) {
      if (isNumber(cfg[key])) s.keep_alive_seconds = cfg[key];
    }
    for (const key of /** @type {const} */ (['flash_attention', 'offload_kv_cache_to_gpu'])) {
      if (typeof cfg[key] === 'boolean') s[key] = cfg[key];
    }
    if (cfg.gpu != null) s.gpu_offload = gpuOffloadFrom(cfg.gpu);
  }
  if (model && hasModelOverride(settings, model.id)) {
    const o = settings.model_overrides[model.id];
    if (isObject(o)) {
      // A saved override's values are taken as the server keeps them.
      const into = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (s));
      for (const key of LOAD_SETTING_KEYS) {
        if (o[key] !== undefined) into[key] = o[key];
      }
    }
  }
  return s;
}

/**
 * The context length the running model reports, or null.
 * @param {ModelInput} model
 * @returns {number | null}
 */
export function appliedContextLength(model) {
  if (isNumber(model?.context_length)) return model.context_length;
  const cfg = model?.load_config;
  if (isObject(cfg)) {
    for (const key of ['context_length', 'num_ctx', 'contextLength']) {
      if (isNumber(cfg[key])) return cfg[key];
    }
  }
  return null;
}

/**
 * What the panel shows and a load sends: the base settings overlaid by the pending edits,
 * except that a pending context equal to the running context (and not to the base) does not
 * become the next-load context merely because the model reported it.
 * @param {ModelInput} model @param {SettingsInput} settings @param {Partial<LoadSettings> | null | undefined} pending
 * @returns {LoadSettings}
 */
export function effectiveLoadSettings(model, settings, pending) {
  const base = baseLoadSettings(model, settings);
  if (!pending) return base;
  const merged = { ...base, ...pending };
  const applied = appliedContextLength(model);
  if (
    applied !== null &&
    pending.context_length === applied &&
    base.context_length !== pending.context_length
  ) {
    merged.context_length = base.context_length;
  }
  return merged;
}

/** @type {(keyof LoadSettings)[]} */
const OLLAMA_KEYS = ['context_length', 'temperature', 'top_p', 'repeat_penalty', 'num_gpu', 'keep_alive_seconds'];
/** @type {(keyof LoadSettings)[]} */
const LMSTUDIO_KEYS = ['context_length', 'gpu_offload', 'flash_attention', 'use_ttl', 'ttl_seconds', 'offload_kv_cache_to_gpu'];

/**
 * Body of POST /api/models/load for the model's provider kind. `num_gpu` is left out while
 * null and `ttl_seconds` while the TTL is switched off.
 * @param {ModelInput} model @param {LoadSettings} s
 */
export function buildLoadRequest(model, s) {
  const keys =
    model.provider === 'ollama'
      ? OLLAMA_KEYS
      : model.provider === 'lmstudio'
        ? LMSTUDIO_KEYS
        : [...OLLAMA_KEYS, ...LMSTUDIO_KEYS.slice(1)];
  /** @type {Record<string, unknown>} */
  const body = { provider: model.provider, model: model.name };
  for (const key of keys) {
    if (key === 'num_gpu' && s.num_gpu == null) continue;
    if (key === 'ttl_seconds' && !s.use_ttl) continue;
    body[key] = s[key];
  }
  return body;
}

/** @param {unknown} v @returns {string} */
function entryText(v) {
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return String(shortFloat(v));
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(entryText).join(', ');
  return JSON.stringify(v);
}

/**
 * Key/value rows from objects in priority order: the first object that has a usable value for
 * a key wins; nested objects are skipped so that a later object may still supply that key.
 * @param {...unknown} objects
 * @returns {{ key: string, value: string }[]}
 */
export function collectLoadSettingEntries(...objects) {
  const seen = new Set();
  const rows = [];
  for (const obj of objects) {
    if (!isObject(obj)) continue;
    for (const [key, value] of Object.entries(obj)) {
      if (seen.has(key) || value == null || value === '') continue;
      if (isObject(value)) continue;
      seen.add(key);
      rows.push({ key, value: entryText(value) });
    }
  }
  return rows;
}

/** @param {number} v */
export const roundSignificant = (v) => Number(v.toPrecision(6));

/** @param {Record<string, unknown>} options @param {string[]} keys @returns {number | undefined} */
function firstNumber(options, keys) {
  for (const key of keys) if (isNumber(options[key])) return options[key];
  return undefined;
}

/**
 * Copies the values a provider reports for a model into a copy of the current load settings.
 * @param {LoadSettings} current
 * @param {unknown} options the capabilities' `options`
 * @returns {{ settings: LoadSettings, copied: boolean }}
 */
export function settingsFromCapabilities(current, options) {
  const next = { ...current };
  let copied = false;
  if (!isObject(options)) return { settings: next, copied };
  /** @type {['context_length' | 'temperature' | 'top_p' | 'repeat_penalty' | 'ttl_seconds' | 'keep_alive_seconds', string[]][]} */
  const numeric = [
    ['context_length', ['num_ctx', 'context_length', 'contextLength']],
    ['temperature', ['temperature']],
    ['top_p', ['top_p']],
    ['repeat_penalty', ['repeat_penalty']],
    ['ttl_seconds', ['ttl', 'ttl_seconds']],
    ['keep_alive_seconds', ['keep_alive_seconds', 'keep_alive']]
  ];
  for (const [field, keys] of numeric) {
    const v = firstNumber(options, keys);
    if (v !== undefined) {
      next[field] = roundSignificant(v);
      copied = true;
    }
  }
  if (isNumber(options.num_gpu)) {
    next.num_gpu = options.num_gpu < 0 ? null : options.num_gpu;
    copied = true;
  }
  for (const field of /** @type {const} */ (['flash_attention', 'offload_kv_cache_to_gpu'])) {
    if (typeof options[field] === 'boolean') {
      next[field] = options[field];
      copied = true;
    }
  }
  if (options.gpu != null) {
    next.gpu_offload = gpuOffloadFrom(options.gpu);
    copied = true;
  }
  return { settings: next, copied };
}

/**
 * `next` with the edits made since `before` kept: every field whose value in `now` differs from
 * the one in `before` keeps the value of `now` (a reply that was asked for with `before` must not
 * undo what the user changed while it was on its way).
 * @param {LoadSettings} next @param {LoadSettings} before @param {LoadSettings} now
 * @returns {LoadSettings}
 */
export function keepingEdits(next, before, now) {
  const out = { ...next };
  const into = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (out));
  const was = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (before));
  const is = /** @type {Record<string, unknown>} */ (/** @type {unknown} */ (now));
  for (const key of Object.keys(is)) if (is[key] !== was[key]) into[key] = is[key];
  return out;
}

/**
 * LM Studio's GPU offload as a percentage: "max" 100, "off" 0, a fraction × 100.
 * @param {unknown} offload
 */
export function gpuOffloadPercent(offload) {
  if (offload === 'max') return 100;
  if (offload === 'off') return 0;
  if (typeof offload === 'string' && offload.trim() !== '') {
    const v = Number(offload);
    if (Number.isFinite(v)) return Math.round(v * 100);
  }
  return 100;
}

/**
 * The stored form of a GPU offload percentage.
 * @param {number} percent
 */
export function gpuOffloadFromPercent(percent) {
  const p = Number.isFinite(percent) ? percent : 0;
  if (p >= 100) return 'max';
  if (p <= 0) return 'off';
  return (p / 100).toFixed(2);
}

/**
 * Parallel slots from the model's load configuration, else the reported options.
 * @param {ModelInput} model @param {{ options?: unknown } | null | undefined} capabilities
 * @returns {number | null}
 */
export function parallelSlots(model, capabilities) {
  const keys = ['parallel_slots', 'slots', 'n_slots'];
  for (const source of [model?.load_config, capabilities?.options]) {
    if (!isObject(source)) continue;
    const v = firstNumber(source, keys);
    if (v !== undefined) return v;
  }
  return null;
}

/**
 * A loaded model runs with a context other than the one the next load would use.
 * @param {ModelInput} model @param {Pick<LoadSettings, 'context_length'>} loadSettings
 */
export function contextMismatch(model, loadSettings) {
  if (!model?.loaded) return false;
  const applied = appliedContextLength(model);
  return applied !== null && applied !== loadSettings?.context_length;
}
