// Provider ids, labels, page addresses and selection, shared by the shell's sub-navigation and
// the providers page; and the address hint of a custom provider's URL field.

export const BUILTIN_PROVIDER_IDS = ['ollama', 'lmstudio'];
export { LAST_PROVIDER_KEY } from '../storage.js';
import { LAST_PROVIDER_KEY } from '../storage.js';

const BUILTIN_LABELS = /** @type {Record<string, string>} */ ({ ollama: 'Ollama', lmstudio: 'LM Studio' });

/** @param {any} settings */
function customProviders(settings) {
  return Array.isArray(settings?.custom_providers) ? settings.custom_providers : [];
}

/** The built-in ids, then every custom provider's id in the record's order. */
export function providerIds(/** @type {any} */ settings) {
  const ids = [...BUILTIN_PROVIDER_IDS];
  for (const custom of customProviders(settings)) {
    if (typeof custom?.id === 'string') ids.push(custom.id);
  }
  return ids;
}

/** "Ollama", "LM Studio", a custom provider's name, else the id itself. */
export function providerLabel(/** @type {any} */ settings, /** @type {string} */ id) {
  if (BUILTIN_LABELS[id]) return BUILTIN_LABELS[id];
  const custom = customProviders(settings).find((/** @type {any} */ c) => c?.id === id);
  return typeof custom?.name === 'string' && custom.name !== '' ? custom.name : id;
}

/** The providers page's address for one provider. */
export function providerPageUrl(/** @type {string} */ id) {
  return `/providers?p=${encodeURIComponent(id)}`;
}

/** @returns {Storage | null} */
function defaultStorage() {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The provider last selected on the providers page when it still exists, else "ollama". */
export function rememberedProvider(/** @type {string[]} */ ids, storage = defaultStorage()) {
  try {
    const value = storage?.getItem(LAST_PROVIDER_KEY);
    if (value != null && ids.includes(value)) return value;
  } catch {
    // Storage unavailable: the default.
  }
  return 'ollama';
}

/** Remembers the selected provider; a failing storage is ignored. */
export function rememberProvider(/** @type {string} */ id, storage = defaultStorage()) {
  try {
    storage?.setItem(LAST_PROVIDER_KEY, id);
  } catch {
    // Not kept.
  }
}

/**
 * The selected provider: the query's `p`, else the fragment, else the remembered one.
 * @param {URL | Location} url
 * @param {string[]} ids
 */
export function selectedProvider(url, ids, storage = defaultStorage()) {
  const query = new URLSearchParams(url.search).get('p')?.trim();
  if (query && ids.includes(query)) return query;
  const fragment = url.hash.replace(/^#/, '').trim();
  if (fragment && ids.includes(fragment)) return fragment;
  return rememberedProvider(ids, storage);
}

/** Whether a provider speaks the Ollama API: built in, or a custom one whose backend is "ollama". */
export function speaksOllamaApi(/** @type {string} */ id, /** @type {any} */ status) {
  if (BUILTIN_PROVIDER_IDS.includes(id)) return true;
  const custom = status?.custom;
  return custom != null && typeof custom === 'object' && Object.hasOwn(custom, id) && custom[id]?.backend === 'ollama';
}

/**
 * The hint around a custom provider's URL field: a scheme prefix when the URL has none, and the
 * path the API type adds.
 * @param {string} url
 * @param {string | null | undefined} apiType
 */
export function customUrlAffix(url, apiType) {
  const trimmed = (url ?? '').trim();
  const prefix =
    trimmed !== '' && !/^https?:/i.test(trimmed) && !trimmed.includes('://') ? 'http://' : '';
  const suffix = apiType === 'as_is' ? '' : apiType === 'openai' ? '/v1' : '/api · /v1';
  return { prefix, suffix };
}
