// The stores pages share: the server's records, the live status and download jobs, the locale,
// the model in flight and the selections. The live channel (liveChannel.js) keeps the status and
// the jobs current; the developer log, toasts, the load-error dialog and the theme have their own
// modules, and so do the remembered browser values (storage.js).
import { writable } from 'svelte/store';

/** @type {import('svelte/store').Writable<any>} */
export const settingsStore = writable(null);
/** @type {import('svelte/store').Writable<any>} */
export const networkStore = writable(null);
/** @type {import('svelte/store').Writable<any>} */
export const statusStore = writable(null);
/**
 * Whether the server answers: false while the live channel is down and the last status read
 * failed, true again as soon as a status arrives (the pages then show the status as current).
 * @type {import('svelte/store').Writable<boolean>}
 */
export const serverReachableStore = writable(true);
/** @type {import('svelte/store').Writable<'en' | 'tr' | string>} */
export const localeStore = writable('en');
/** Download jobs by job id, each as last received. @type {import('svelte/store').Writable<Record<string, any>>} */
export const pullJobsStore = writable({});
/** The one model operation in flight. @type {import('svelte/store').Writable<{ modelId: string, op: 'load' | 'unload', startedAt: number } | null>} */
export const modelOpsStore = writable(null);
/** @type {import('svelte/store').Writable<any>} */
export const selectedModelStore = writable(null);
/** A fragment (snippet) that replaces the shell's sub-navigation list. @type {import('svelte/store').Writable<any>} */
export const subnavOverride = writable(null);
/** The update the update flow found, or null. @type {import('svelte/store').Writable<any>} */
export const pendingUpdateStore = writable(null);
/** The update install's phase and progress, or null. @type {import('svelte/store').Writable<any>} */
export const updateInstallStore = writable(null);
