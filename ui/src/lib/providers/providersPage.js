// The providers page's logic: custom provider ids, the record a save sends, the serial save
// queue, the status and alert texts, and the rule that keeps the page's address canonical.
import { providerPageUrl, rememberedProvider } from '../shell/providers.js';

/** The fields the providers page edits; a save takes only these from the page. */
export const PROVIDER_FIELDS = Object.freeze([
  'ollama_url',
  'ollama_enabled',
  'lmstudio_url',
  'lmstudio_enabled',
  'lmstudio_token',
  'custom_providers',
  'locale'
]);

/** The API types a custom provider can have, with their label keys, in the picker's order. */
export const API_TYPES = Object.freeze([
  { value: 'auto', key: 'apiTypeAuto' },
  { value: 'ollama', key: 'apiTypeOllama' },
  { value: 'openai', key: 'apiTypeOpenai' },
  { value: 'as_is', key: 'apiTypeAsIs' }
]);

/**
 * A random version-4 UUID in lower-case hyphenated text. Uses `crypto.randomUUID` where the page
 * has it and builds one from `crypto.getRandomValues` where it does not (a page served over
 * plain HTTP to the local network is no secure context).
 * @param {{ randomUUID?: () => string, getRandomValues: (a: Uint8Array) => Uint8Array }} [source]
 */
export function randomUuid(source = globalThis.crypto) {
  if (typeof source.randomUUID === 'function') return source.randomUUID();
  const bytes = source.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * A new custom provider's id: the name in lower case with every run of other characters than
 * a–z and 0–9 made one "-" (one leading and one trailing "-" dropped; "custom" when nothing is
 * left), then "-" and 8 hexadecimal digits of a new UUID.
 * @param {string} name
 * @param {() => string} [uuid]
 */
export function customProviderId(name, uuid = randomUuid) {
  let slug = String(name ?? '')
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-');
  if (slug.startsWith('-')) slug = slug.slice(1);
  if (slug.endsWith('-')) slug = slug.slice(0, -1);
  if (slug === '') slug = 'custom';
  return `${slug}-${uuid().toLowerCase().slice(0, 8)}`;
}

/**
 * The record a save sends: the server's record as it is now, with the fields this page edits
 * taken from the page's record (the custom providers from the page, else the server's, else
 * none). Everything else the server holds (window size, overrides, routing) is kept.
 * @param {any} server
 * @param {any} working
 */
export function providerSaveRecord(server, working) {
  const record = { ...(server && typeof server === 'object' ? server : {}) };
  for (const field of PROVIDER_FIELDS) {
    if (field === 'custom_providers') continue;
    if (working[field] !== undefined) record[field] = working[field];
  }
  record.custom_providers = Array.isArray(working.custom_providers)
    ? working.custom_providers
    : Array.isArray(record.custom_providers)
      ? record.custom_providers
      : [];
  return record;
}

/** The text of the edited fields of a record, to tell whether they changed. @param {any} record */
export function providerFieldsText(record) {
  return JSON.stringify(PROVIDER_FIELDS.map((field) => record?.[field] ?? null));
}

/**
 * Saves and tests one at a time. `enqueue` runs a task after every earlier one; `save` does the
 * same for a save, but a save asked for while another save waits for its turn joins that one,
 * which reads the page's record when it starts and so sends the newest edits.
 */
export function createSaveQueue() {
  /** @type {Promise<unknown>} */
  let tail = Promise.resolve();
  /** @type {Promise<boolean> | null} */
  let waitingSave = null;

  /**
   * @template T
   * @param {() => Promise<T>} task
   * @returns {Promise<T>}
   */
  function enqueue(task) {
    const run = tail.then(task);
    tail = run.then(
      () => {},
      () => {}
    );
    return run;
  }

  /** @param {() => Promise<boolean>} run */
  function save(run) {
    if (waitingSave) return waitingSave;
    const started = enqueue(() => {
      waitingSave = null;
      return run();
    });
    waitingSave = started;
    return started;
  }

  return { enqueue, save };
}

/**
 * @typedef {{ connected: boolean, error?: string | null, enabled: boolean, model_count?: number, loaded_count?: number }} ShownStatus
 */

/**
 * The status the page shows for a provider.
 * @param {string} id
 * @param {{ working: any, builtinTest: any, snapshot: any, customTests: Record<string, ShownStatus> }} state
 * @returns {ShownStatus}
 */
export function shownStatus(id, { working, builtinTest, snapshot, customTests }) {
  if (id === 'ollama' || id === 'lmstudio') {
    if (builtinTest?.[id]) return builtinTest[id];
    if (snapshot?.[id]) return snapshot[id];
    return { connected: false, enabled: working?.[`${id}_enabled`] ?? true };
  }
  const live = snapshot?.custom?.[id];
  if (live) return live;
  if (customTests[id]) return customTests[id];
  const custom = customProviderOf(working, id);
  return { connected: false, enabled: custom?.enabled ?? true };
}

/**
 * The state line's message key and the dot's class.
 * @param {{ enabled?: boolean, connected?: boolean }} status
 * @returns {{ key: 'disabled' | 'connected' | 'disconnected', dot: 'off' | 'on' | 'warn' }}
 */
export function stateLine(status) {
  if (status.enabled === false) return { key: 'disabled', dot: 'off' };
  return status.connected ? { key: 'connected', dot: 'on' } : { key: 'disconnected', dot: 'warn' };
}

/** @param {any} working @param {string} id */
export function customProviderOf(working, id) {
  const list = Array.isArray(working?.custom_providers) ? working.custom_providers : [];
  return list.find((/** @type {any} */ c) => c?.id === id) ?? null;
}

/**
 * The alert after a built-in test: both providers named; the kind after the enabled ones alone
 * ("saved" as success when neither is enabled).
 * @param {any} result the test reply (`ollama`, `lmstudio`)
 * @param {any} working
 * @param {(key: string) => string} t
 * @returns {{ text: string, kind: 'success' | 'warn' | 'error' }}
 */
export function builtinTestAlert(result, working, t) {
  const enabled = ['ollama', 'lmstudio'].filter((id) => working?.[`${id}_enabled`] !== false);
  if (enabled.length === 0) return { text: t('saved'), kind: 'success' };
  const up = enabled.filter((id) => result?.[id]?.connected === true).length;
  const word = (/** @type {string} */ id) => (result?.[id]?.connected === true ? t('connected') : t('disconnected'));
  const text = `${t('ollama')}: ${word('ollama')} · ${t('lmstudio')}: ${word('lmstudio')}`;
  const kind = up === enabled.length ? 'success' : up > 0 ? 'warn' : 'error';
  return { text, kind };
}

/**
 * What keeps the page's address canonical: an address to go to instead (replacing the history
 * entry), and a provider to remember.
 * @param {URL} url
 * @param {string[]} ids
 * @param {Storage | null} [storage]
 * @returns {{ replace: string | null, remember: string | null }}
 */
export function canonicalSelection(url, ids, storage) {
  const query = url.searchParams.get('p');
  const trimmed = query?.trim() ?? '';
  if (query !== null && ids.includes(trimmed)) return { replace: null, remember: trimmed };
  const fragment = url.hash.replace(/^#/, '').trim();
  if (query === null && fragment !== '' && ids.includes(fragment)) {
    return { replace: providerPageUrl(fragment), remember: null };
  }
  const fallback = storage === undefined ? rememberedProvider(ids) : rememberedProvider(ids, storage);
  return { replace: providerPageUrl(fallback), remember: null };
}
