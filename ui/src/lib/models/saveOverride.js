// "Save for this model": the model's load settings become its saved override.
import { saveSettings, settings as readSettings } from '$lib/api.js';
import { COMMANDS, invoke } from '$lib/bridge.js';
import { lookupMessage } from '$lib/messages.js';
import { settingsStore } from '$lib/stores.js';
import { errorToast, successToast } from '$lib/toasts.js';
import { LOAD_SETTING_KEYS } from './loadSettings.js';

/**
 * Writes the load settings under the model's id into the server's current settings record,
 * keeping every other override and every change other pages made meanwhile. The saved record
 * the server answers with goes into the settings store and to the shell (which fails, ignored,
 * in a plain browser).
 * @param {string} modelId
 * @param {import('./loadSettings.js').LoadSettings} loadSettings
 * @param {string} locale
 * @returns {Promise<boolean>} whether it was saved
 */
export async function saveModelOverride(modelId, loadSettings, locale) {
  try {
    const current = await readSettings();
    /** @type {Record<string, unknown>} */
    const override = {};
    for (const key of LOAD_SETTING_KEYS) override[key] = loadSettings[key];
    const overrides = current?.model_overrides && typeof current.model_overrides === 'object' ? current.model_overrides : {};
    const next = { ...current, model_overrides: { ...overrides, [modelId]: override } };
    const saved = await saveSettings(next);
    settingsStore.set(saved);
    invoke(COMMANDS.saveAppSettings, { settings: saved }).catch(() => {});
    successToast(lookupMessage(locale, 'savedModelSettings'), locale);
    return true;
  } catch (err) {
    errorToast(String(/** @type {any} */ (err)?.message ?? err), locale);
    return false;
  }
}
