// The load-error dialog: the cleaned text of a failed model load, shown until closed.
import { writable } from 'svelte/store';
import { loadErrorText } from './api.js';
import { appendLog } from './devLog.js';
import { lookupMessage } from './messages.js';

/** @type {import('svelte/store').Writable<{ open: boolean, detail: string }>} */
export const loadErrorDialogStore = writable({ open: false, detail: '' });

/** @param {string} failure @param {string} [locale] */
export function showLoadError(failure, locale) {
  const detail = loadErrorText(failure);
  loadErrorDialogStore.set({ open: true, detail });
  appendLog(detail, 'error', lookupMessage(locale, 'loadFailedTitle'));
}

export function closeLoadError() {
  loadErrorDialogStore.set({ open: false, detail: '' });
}
