// The developer log: the newest 100 lines of what happened, with a model's streamed text grown
// into one entry per run.
import { writable } from 'svelte/store';

/** @typedef {'info' | 'success' | 'error'} LogLevel */
/** @typedef {{ id: string, time: string, level: LogLevel, text: string, title?: string, kind?: 'gen', model?: string }} LogEntry */

/** @type {import('svelte/store').Writable<LogEntry[]>} */
export const logsStore = writable([]);

export const LOG_LIMIT = 100;
export const GENERATION_TEXT_LIMIT = 4000;

/** A unique id for a log entry or a toast: the time in ms, "-" and five base-36 characters. */
export function entryId() {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`;
}

function timeOfDay() {
  return new Date().toLocaleTimeString();
}

/** @param {LogEntry[]} list @param {LogEntry} entry */
function withEntry(list, entry) {
  const kept = list.length >= LOG_LIMIT ? list.slice(list.length - (LOG_LIMIT - 1)) : list;
  return [...kept, entry];
}

/**
 * Appends a developer log entry; the log keeps its newest 100.
 * @param {string} text
 * @param {LogLevel} [level]
 * @param {string} [title]
 */
export function appendLog(text, level = 'info', title) {
  /** @type {LogEntry} */
  const entry = { id: entryId(), time: timeOfDay(), level, text };
  if (title !== undefined && title !== null) entry.title = title;
  logsStore.update((list) => withEntry(list, entry));
}

/**
 * Streams a model's generated text into the log: consecutive pieces of one model grow a single
 * entry ("model: text", its text kept to the last 4000 characters).
 * @param {string} model
 * @param {string} piece
 */
export function appendGenerationText(model, piece) {
  logsStore.update((list) => {
    const last = list[list.length - 1];
    const prefix = `${model}: `;
    if (last && last.kind === 'gen' && last.model === model) {
      const text = (last.text.slice(prefix.length) + piece).slice(-GENERATION_TEXT_LIMIT);
      return [...list.slice(0, -1), { ...last, time: timeOfDay(), text: prefix + text }];
    }
    /** @type {LogEntry} */
    const entry = { id: entryId(), time: timeOfDay(), level: 'info', text: prefix + piece.slice(-GENERATION_TEXT_LIMIT), kind: 'gen', model };
    return withEntry(list, entry);
  });
}

export function clearLogs() {
  logsStore.set([]);
}
