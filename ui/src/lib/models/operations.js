// Load, unload and reload of one model, with the one in-flight record every page shows.
import { get } from 'svelte/store';
import { loadModel, unloadModel } from '$lib/api.js';
import { refreshStatus } from '$lib/liveChannel.js';
import { modelOpsStore } from '$lib/stores.js';
import { buildLoadRequest } from './loadSettings.js';
import { jsonText } from './numberText.js';

/** @param {any} model @param {'load' | 'unload'} op */
function record(model, op) {
  modelOpsStore.set({ modelId: model.id, op, startedAt: Date.now() });
}

/**
 * Clears the in-flight record unless a newer operation on another model has replaced it.
 * @param {any} model
 */
export function clearModelOp(model) {
  if (get(modelOpsStore)?.modelId === model.id) modelOpsStore.set(null);
}

/**
 * The fields that name a model in an unload, delete or force-stop request.
 * @param {any} model
 */
export const modelRef = (model) => ({
  provider: model.provider,
  model: model.name,
  instance_id: model.instance_id ?? null
});

/**
 * The loads this page has sent and not yet seen end, by model id. A cancelled load is marked:
 * the server drops its model once the provider has loaded it, so its reply or failure means
 * nothing to the user any more.
 * @type {Map<string, Set<{ cancelled: boolean }>>}
 */
const loadsInFlight = new Map();

/**
 * Marks every load of the model in flight as cancelled (after a force-stop went through).
 * @param {any} model
 */
export function cancelLoads(model) {
  for (const load of loadsInFlight.get(model.id) ?? []) load.cancelled = true;
}

/**
 * Sends the load and hands its reply over, unless the load was cancelled meanwhile: then its
 * reply and its failure are both dropped.
 * @param {any} model
 * @param {import('./loadSettings.js').LoadSettings} loadSettings
 * @param {(reply: unknown) => void} [onResult]
 */
async function sendLoad(model, loadSettings, onResult) {
  const load = { cancelled: false };
  const loads = loadsInFlight.get(model.id) ?? new Set();
  loadsInFlight.set(model.id, loads.add(load));
  try {
    const reply = await loadModel(buildLoadRequest(model, loadSettings));
    if (load.cancelled) return;
    onResult?.(reply);
    await refreshStatus();
  } catch (err) {
    if (!load.cancelled) throw err;
  } finally {
    loads.delete(load);
    if (loads.size === 0 && loadsInFlight.get(model.id) === loads) loadsInFlight.delete(model.id);
  }
}

/**
 * Loads the model with the given settings. Failures reach the caller, except those of a load
 * that was cancelled (cancelLoads).
 * @param {any} model
 * @param {import('./loadSettings.js').LoadSettings} loadSettings
 * @param {(reply: unknown) => void} [onResult] receives the load's reply
 */
export async function loadWith(model, loadSettings, onResult) {
  record(model, 'load');
  try {
    await sendLoad(model, loadSettings, onResult);
  } finally {
    clearModelOp(model);
  }
}

/**
 * Unloads a loaded model, else loads it with the given settings. Failures reach the caller.
 * @param {any} model
 * @param {import('./loadSettings.js').LoadSettings} loadSettings
 * @param {(reply: unknown) => void} [onResult] receives a load's reply
 */
export async function toggleLoad(model, loadSettings, onResult) {
  if (!model.loaded) return loadWith(model, loadSettings, onResult);
  record(model, 'unload');
  try {
    await unloadModel(modelRef(model));
    await refreshStatus();
  } finally {
    clearModelOp(model);
  }
}

/**
 * Unloads the model when it is loaded, then loads it with the given settings. A failed unload
 * ends the reload before the load.
 * @param {any} model
 * @param {import('./loadSettings.js').LoadSettings} loadSettings
 * @param {(reply: unknown) => void} [onResult]
 */
export async function reloadModel(model, loadSettings, onResult) {
  record(model, 'unload');
  try {
    if (model.loaded) {
      await unloadModel(modelRef(model));
      await refreshStatus();
    }
    record(model, 'load');
    await sendLoad(model, loadSettings, onResult);
  } finally {
    clearModelOp(model);
  }
}

/**
 * The text a page keeps as a model's last load result.
 * @param {unknown} reply
 */
export const loadResultText = (reply) => jsonText(reply);
