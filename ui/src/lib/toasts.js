// Toasts: short messages that go away by themselves after 5 s; error and success toasts also
// write the developer log.
import { writable } from 'svelte/store';
import { appendLog, entryId } from './devLog.js';
import { lookupMessage } from './messages.js';

/** @typedef {{ id: string, kind: 'error' | 'success' | 'info', message: string, title?: string }} Toast */

/** @type {import('svelte/store').Writable<Toast[]>} */
export const toastStore = writable([]);

export const TOAST_MS = 5000;

/** @param {Toast['kind']} kind @param {string} message @param {string} [title] */
function pushToast(kind, message, title) {
  /** @type {Toast} */
  const item = { id: entryId(), kind, message };
  if (title !== undefined && title !== null) item.title = title;
  toastStore.update((list) => [...list, item]);
  setTimeout(() => dismissToast(item.id), TOAST_MS);
  return item.id;
}

export const toast = {
  /** @param {string} message @param {string} [title] */
  error: (message, title) => pushToast('error', message, title),
  /** @param {string} message @param {string} [title] */
  success: (message, title) => pushToast('success', message, title),
  /** @param {string} message @param {string} [title] */
  info: (message, title) => pushToast('info', message, title)
};

/** @param {string} id */
export function dismissToast(id) {
  toastStore.update((list) => list.filter((t) => t.id !== id));
}

/**
 * An error toast, and unless `log` is false the same text in the log.
 * @param {string} text
 * @param {string} [locale]
 * @param {{ title?: string, log?: boolean }} [options]
 */
export function errorToast(text, locale, options = {}) {
  const title = options.title ?? lookupMessage(locale, 'toastErrorTitle');
  toast.error(text, title);
  if (options.log !== false) appendLog(text, 'error', title);
}

/**
 * A success toast, and the text in the log at level "info".
 * @param {string} text
 * @param {string} [locale]
 * @param {string} [title]
 */
export function successToast(text, locale, title) {
  toast.success(text, title ?? lookupMessage(locale, 'toastSuccessTitle'));
  appendLog(text, 'info', title);
}
