// The settings page's logic: the fields it edits, the record a save sends, the number check and
// the save state's text.

/** The fields the settings page edits, as paths; a save takes only these from the page. */
export const EDITED_FIELDS = Object.freeze([
  ['theme'],
  ['locale'],
  ['usage_data_enabled'],
  ['launch', 'open_app'],
  ['launch', 'open_browser'],
  ['launch', 'remember_last'],
  ['exit', 'confirm_if_busy'],
  ['exit', 'stop_providers'],
  ['tls_enabled'],
  ['serve_on_lan'],
  ['model_defaults', 'context_length'],
  ['model_defaults', 'temperature'],
  ['model_defaults', 'gpu_offload'],
  ['model_defaults', 'ttl_seconds'],
  ['model_defaults', 'keep_alive_seconds'],
  ['model_defaults', 'flash_attention']
]);

/** The model defaults that must be finite numbers before anything is saved. */
export const NUMBER_FIELDS = Object.freeze(['context_length', 'temperature', 'ttl_seconds', 'keep_alive_seconds']);

/** @typedef {'idle' | 'saving' | 'saved' | 'invalid' | 'error'} SaveState */

/**
 * The record a save sends: the server's record as it is now with the page's edited fields laid
 * over it, so what others changed meanwhile (window size, providers, overrides) is kept.
 * @param {any} server
 * @param {any} working
 */
export function settingsSaveRecord(server, working) {
  const record = structuredClone(server && typeof server === 'object' ? server : {});
  for (const path of EDITED_FIELDS) {
    let from = working;
    for (const key of path) from = from?.[key];
    if (from === undefined) continue;
    let into = record;
    for (const key of path.slice(0, -1)) {
      if (!into[key] || typeof into[key] !== 'object') into[key] = {};
      into = into[key];
    }
    into[path[path.length - 1]] = structuredClone(from);
  }
  return record;
}

/** Whether the model defaults' numbers are all finite (an emptied field is not). @param {any} record */
export function numbersValid(record) {
  const defaults = record?.model_defaults;
  return NUMBER_FIELDS.every((field) => typeof defaults?.[field] === 'number' && Number.isFinite(defaults[field]));
}

/**
 * The text beside the title for a save state ("" when idle).
 * @param {SaveState} state
 * @param {string} error
 * @param {(key: string) => string} t
 */
export function saveStateText(state, error, t) {
  switch (state) {
    case 'saving':
      return t('settingsSaving');
    case 'saved':
      return t('saved');
    case 'invalid':
      return t('settingsInvalidNumber');
    case 'error':
      return `${t('error')}: ${error}`;
    default:
      return '';
  }
}
