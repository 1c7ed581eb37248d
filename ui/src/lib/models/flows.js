// What the home page and the models page do around a model operation: the page alert, the
// toast or load-error dialog on failure, and the status refresh afterwards.
import { deleteModel, forceStopModel } from '$lib/api.js';
import { refreshStatus } from '$lib/liveChannel.js';
import { showLoadError } from '$lib/loadError.js';
import { errorToast } from '$lib/toasts.js';
import { cancelLoads, clearModelOp, loadResultText, modelRef, reloadModel, toggleLoad } from './operations.js';

/** @param {unknown} err */
export const messageOf = (err) => (err instanceof Error ? err.message : String(err));

/**
 * @typedef {object} FlowHooks
 * @property {string} locale
 * @property {(text: string) => void} setAlert
 * @property {(modelId: string, text: string) => void} [onLoadResult]
 * @property {(model: any) => void} [onUnloaded]
 */

/**
 * Loads an unloaded model or unloads a loaded one. A refused unload shows the alert and a toast;
 * a refused load shows the alert and the load-error dialog.
 * @param {any} model @param {import('./loadSettings.js').LoadSettings} loadSettings @param {FlowHooks} hooks
 */
export async function toggleFlow(model, loadSettings, hooks) {
  hooks.setAlert('');
  const unloading = Boolean(model.loaded);
  try {
    await toggleLoad(model, loadSettings, (reply) => hooks.onLoadResult?.(model.id, loadResultText(reply)));
    if (unloading) hooks.onUnloaded?.(model);
  } catch (err) {
    const text = messageOf(err);
    hooks.setAlert(text);
    if (unloading) errorToast(text, hooks.locale);
    else showLoadError(text, hooks.locale);
  }
}

/**
 * @param {any} model @param {import('./loadSettings.js').LoadSettings} loadSettings @param {FlowHooks} hooks
 */
export async function reloadFlow(model, loadSettings, hooks) {
  hooks.setAlert('');
  try {
    await reloadModel(model, loadSettings, (reply) => hooks.onLoadResult?.(model.id, loadResultText(reply)));
  } catch (err) {
    const text = messageOf(err);
    hooks.setAlert(text);
    showLoadError(text, hooks.locale);
  }
}

/**
 * Deletes a model; the provider's note (LM Studio only unloads) becomes the alert.
 * @param {any} model
 * @param {{ locale: string, setAlert: (text: string) => void, onDeleted?: (model: any) => void }} hooks
 */
export async function deleteFlow(model, hooks) {
  hooks.setAlert('');
  try {
    const reply = await deleteModel(modelRef(model));
    if (reply && typeof reply.note === 'string' && reply.note) hooks.setAlert(reply.note);
    hooks.onDeleted?.(model);
    await refreshStatus();
  } catch (err) {
    const text = messageOf(err);
    hooks.setAlert(text);
    errorToast(text, hooks.locale);
  }
}

/**
 * Aborts the model's requests in flight and cancels its load: the server drops the load from
 * its tracking and has the provider drop the model once it is loaded. The cancelled load's
 * reply or failure, when it comes, shows nothing.
 * @param {any} model @param {string} locale
 */
export async function forceStopFlow(model, locale) {
  try {
    await forceStopModel(modelRef(model));
    cancelLoads(model);
    clearModelOp(model);
    await refreshStatus();
  } catch (err) {
    errorToast(messageOf(err), locale);
  }
}

/**
 * The alert's style: LM Studio's notes are warnings, everything else an error.
 * @param {string} text
 */
export const alertTone = (text) => (text.includes('LM Studio') ? 'warn' : 'error');
