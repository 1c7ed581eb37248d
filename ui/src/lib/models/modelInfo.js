// What the pages show about an installed model: its type, chips, gateway id, provider names
// and addresses, where its registry details live, and relative times.
import { formatBytes } from '$lib/api.js';
import { lookupMessage } from '$lib/messages.js';

/** @typedef {import('../types.js').DeepPartial<import('../types.js').ModelRecord>} ModelInput  a model record, read defensively */
/** @typedef {import('../types.js').DeepPartial<import('../types.js').Settings> | null | undefined} SettingsInput */
/** @typedef {import('../types.js').DeepPartial<import('../types.js').StatusSnapshot> | null | undefined} StatusInput */

/** @param {unknown} v @returns {v is string} */
const isText = (v) => typeof v === 'string';

/** @param {unknown} v */
const nonBlank = (v) => (isText(v) && v.trim() !== '' ? v.trim() : '');

const MODEL_TYPES = /** @type {const} */ ([
  ['embeddings', /\b(embed|embedding|nomic-embed|mxbai-embed|bge|e5-)\b/],
  ['vision', /\b(llava|vl-|vision|moondream|pixtral|bakllava|minicpm-v)\b/],
  ['image', /\b(sdxl|stable-diffusion|flux|diffusion|dall-?e)\b/],
  ['reasoning', /\b(deepseek-r1|deepseek-r|phi-?4|qwq|o1-|r1|reasoning|reason)\b/]
]);

/**
 * The model's kind, guessed from its name.
 * @param {ModelInput} model
 * @returns {'embeddings' | 'vision' | 'image' | 'reasoning' | 'chat'}
 */
export function inferModelType(model) {
  const name = String(model?.name ?? '').toLowerCase();
  for (const [type, pattern] of MODEL_TYPES) if (pattern.test(name)) return type;
  return 'chat';
}

const TYPE_KEYS = {
  chat: 'modelTypeChat',
  embeddings: 'modelTypeEmbeddings',
  vision: 'modelTypeVision',
  image: 'modelTypeImage',
  reasoning: 'modelTypeReasoning'
};

/** @param {string} locale @param {ModelInput} model */
export function modelTypeLabel(locale, model) {
  return lookupMessage(locale, TYPE_KEYS[inferModelType(model)]);
}

/**
 * @typedef {{ kind: 'format' | 'text' | 'feature', value: string }} Chip
 */

/**
 * Chips of an installed model: format, size, one of quantization / parameters / family, VRAM.
 * @param {ModelInput} model
 * @returns {Chip[]}
 */
export function installedModelChips(model) {
  /** @type {Chip[]} */
  const chips = [];
  const format = nonBlank(model?.format);
  if (format) chips.push({ kind: 'format', value: format });
  if (model?.size_bytes > 0) chips.push({ kind: 'text', value: formatBytes(model.size_bytes) });
  const detail =
    nonBlank(model?.quantization) || nonBlank(model?.parameter_size) || nonBlank(model?.family);
  if (detail) chips.push({ kind: 'text', value: detail });
  if (model?.loaded && model?.vram_bytes > 0) {
    chips.push({ kind: 'text', value: `VRAM ${formatBytes(model.vram_bytes)}` });
  }
  return chips;
}

/**
 * The model name OpenAI clients use at the gateway.
 * @param {ModelInput} model
 */
export function gatewayModelId(model) {
  const p = model?.provider;
  return p === 'ollama' || p === 'lmstudio' ? `${p}/${model.name}` : `custom/${p}/${model?.name}`;
}

/** @param {string} providerId */
export function providerDisplayName(providerId) {
  if (providerId === 'ollama') return 'Ollama';
  if (providerId === 'lmstudio') return 'LM Studio';
  return providerId;
}

/** @param {SettingsInput} settings @param {string} providerId */
function customProvider(settings, providerId) {
  const list = settings?.custom_providers;
  return Array.isArray(list) ? list.find((p) => p?.id === providerId) : undefined;
}

/**
 * The provider's label with custom providers by their configured name.
 * @param {string} providerId @param {SettingsInput} settings
 */
export function providerLabel(providerId, settings) {
  if (providerId === 'ollama' || providerId === 'lmstudio') return providerDisplayName(providerId);
  return nonBlank(customProvider(settings, providerId)?.name) || providerId;
}

/** @param {string} providerId */
export function providerChipClass(providerId) {
  return providerId === 'ollama' || providerId === 'lmstudio'
    ? `provider-${providerId}`
    : 'provider-custom';
}

/**
 * The provider's base URL, "—" when unknown.
 * @param {string} providerId @param {SettingsInput} settings
 */
export function providerUrl(providerId, settings) {
  if (!settings) return '—';
  let url;
  if (providerId === 'ollama') url = settings.ollama_url;
  else if (providerId === 'lmstudio') url = settings.lmstudio_url;
  else url = customProvider(settings, providerId)?.url;
  return nonBlank(url) || '—';
}

/**
 * Actions (load, unload, delete, the settings panel) exist for the built-in providers and for
 * custom providers that speak the Ollama API; OpenAI-compatible ones are reachable only through
 * the gateway.
 * @param {ModelInput} model @param {StatusInput} status the StatusSnapshot
 */
export function actionsSupported(model, status) {
  const p = model?.provider;
  if (p === 'ollama' || p === 'lmstudio') return true;
  return status?.custom?.[p]?.backend === 'ollama';
}

/**
 * Where the registry details of an installed model are looked up, or null.
 * @param {ModelInput} model
 * @returns {{ source: 'ollama' | 'huggingface', id: string } | null}
 */
export function detailsSourceFor(model) {
  const name = isText(model?.name) ? model.name : '';
  if (model?.provider === 'ollama') {
    const head = name.split(':')[0].trim();
    return { source: 'ollama', id: head || name };
  }
  if (model?.provider === 'lmstudio') {
    const parts = name.split('/').filter((p) => p !== '');
    if (parts.length >= 2) return { source: 'huggingface', id: `${parts[0]}/${parts[1]}` };
  }
  return null;
}

/**
 * @param {{ model_card?: unknown, description?: unknown } | null | undefined} details
 * @returns {string | null}
 */
export function modelCardText(details) {
  return nonBlank(details?.model_card) || nonBlank(details?.description) || null;
}

/**
 * Only http: and https: addresses from providers or the registry become links.
 * @param {unknown} url
 */
export function safeHref(url) {
  if (!isText(url)) return null;
  try {
    const parsed = new URL(url.trim());
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}

const UNITS = /** @type {const} */ ([
  [365 * 86400, 'timeYearsAgo', 'timeInYears'],
  [30 * 86400, 'timeMonthsAgo', 'timeInMonths'],
  [86400, 'timeDaysAgo', 'timeInDays'],
  [3600, 'timeHoursAgo', 'timeInHours'],
  [60, 'timeMinutesAgo', 'timeInMinutes']
]);

/**
 * Short relative time ("5m ago", "in 1mo").
 * @param {string | null | undefined} text an ISO time
 * @param {string} locale
 * @param {number} [now] milliseconds since the epoch
 */
export function relativeTime(text, locale, now = Date.now()) {
  if (!text) return '—';
  const at = Date.parse(text);
  if (Number.isNaN(at)) return text;
  const loc = locale === 'tr' ? 'tr' : 'en';
  const seconds = (at - now) / 1000;
  const distance = Math.abs(seconds);
  if (distance < 60) return lookupMessage(loc, 'timeJustNow');
  for (const [size, past, future] of UNITS) {
    if (distance >= size) {
      const n = Math.floor(distance / size);
      return lookupMessage(loc, seconds < 0 ? past : future).replace('{n}', String(n));
    }
  }
  return lookupMessage(loc, 'timeJustNow');
}

/**
 * A number in the locale's digit grouping.
 * @param {number} n @param {string} locale
 */
export function groupDigits(n, locale) {
  try {
    return n.toLocaleString(locale === 'tr' ? 'tr-TR' : 'en-US');
  } catch {
    return String(n);
  }
}

/**
 * Installed models grouped by provider: Ollama, LM Studio, the custom providers in their
 * configured order, then any other provider in order of first appearance; empty groups are left
 * out and every group keeps the snapshot's order.
 * @template {{ provider: string }} M
 * @param {M[] | null | undefined} models @param {SettingsInput} settings
 * @returns {{ provider: string, label: string, models: M[] }[]}
 */
export function groupInstalledModels(models, settings) {
  /** @type {Map<string, M[]>} */
  const byProvider = new Map();
  for (const model of Array.isArray(models) ? models : []) {
    const list = byProvider.get(model.provider);
    if (list) list.push(model);
    else byProvider.set(model.provider, [model]);
  }
  const custom = Array.isArray(settings?.custom_providers)
    ? settings.custom_providers.map((p) => p?.id)
    : [];
  const order = [...new Set(['ollama', 'lmstudio', ...custom, ...byProvider.keys()])];
  return order
    .filter((id) => byProvider.has(id))
    .map((id) => ({ provider: id, label: providerLabel(id, settings), models: byProvider.get(id) ?? [] }));
}
