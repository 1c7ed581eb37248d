// The dashboard's shared state: the stores pages read, the developer log, toasts and the
// load-error dialog on top of them, the theme, and the live channel (a WebSocket to /api/ws with
// polling as its fallback) that keeps the status and the download jobs current.
import { get, writable } from 'svelte/store';
import * as api from './api.js';
import { lookupMessage } from './messages.js';

/** @typedef {'info' | 'success' | 'error'} LogLevel */
/** @typedef {{ id: string, time: string, level: LogLevel, text: string, title?: string, kind?: 'gen', model?: string }} LogEntry */
/** @typedef {{ id: string, kind: 'error' | 'success' | 'info', message: string, title?: string }} Toast */

/** @type {import('svelte/store').Writable<any>} */
export const settingsStore = writable(null);
/** @type {import('svelte/store').Writable<any>} */
export const networkStore = writable(null);
/** @type {import('svelte/store').Writable<any>} */
export const statusStore = writable(null);
/** @type {import('svelte/store').Writable<'en' | 'tr' | string>} */
export const localeStore = writable('en');
/** @type {import('svelte/store').Writable<'dark' | 'light' | 'system' | string>} */
export const themeStore = writable('system');
/** @type {import('svelte/store').Writable<'dark' | 'light'>} */
export const resolvedThemeStore = writable('dark');
/** Download jobs by job id, each as last received. @type {import('svelte/store').Writable<Record<string, any>>} */
export const pullJobsStore = writable({});
/** @type {import('svelte/store').Writable<LogEntry[]>} */
export const logsStore = writable([]);
/** @type {import('svelte/store').Writable<Toast[]>} */
export const toastStore = writable([]);
/** @type {import('svelte/store').Writable<{ open: boolean, detail: string }>} */
export const loadErrorDialogStore = writable({ open: false, detail: '' });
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

// ---- Browser storage ----

export const LAST_PROVIDER_KEY = 'lumivane:lastProvider';
export const DEV_LOGS_HEIGHT_KEY = 'lumivane.devLogsHeight';
export const SEARCH_SIDEBAR_PINNED_KEY = 'lumivane-search-sidebar-pinned';
export const SEARCH_SIDEBAR_WIDTH_KEY = 'lumivane-search-sidebar-width';

/** A localStorage value, or null when absent or when storage fails. @param {string} key */
export function readStorage(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a localStorage value; a failing storage is ignored. @param {string} key @param {string} value */
export function writeStorage(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Remembered values are a convenience.
  }
}

// ---- Developer log ----

export const LOG_LIMIT = 100;
export const GENERATION_TEXT_LIMIT = 4000;

function entryId() {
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

// ---- Toasts ----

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

// ---- Load-error dialog ----

/** @param {string} failure @param {string} [locale] */
export function showLoadError(failure, locale) {
  const detail = api.loadErrorText(failure);
  loadErrorDialogStore.set({ open: true, detail });
  appendLog(detail, 'error', lookupMessage(locale, 'loadFailedTitle'));
}

export function closeLoadError() {
  loadErrorDialogStore.set({ open: false, detail: '' });
}

// ---- Theme ----

const LIGHT_QUERY = '(prefers-color-scheme: light)';

function lightQuery() {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(LIGHT_QUERY) : null;
}

/** @param {string} preference @returns {'dark' | 'light'} */
export function resolveTheme(preference) {
  if (preference === 'dark' || preference === 'light') return preference;
  return lightQuery()?.matches ? 'light' : 'dark';
}

/** @param {string} preference */
export function applyTheme(preference) {
  const resolved = resolveTheme(preference);
  if (typeof document !== 'undefined') {
    document.documentElement.setAttribute('data-theme', resolved);
    document.documentElement.setAttribute('data-theme-pref', preference);
  }
  resolvedThemeStore.set(resolved);
}

/** Applies every theme preference as it comes, following the system while it is "system". */
export function watchTheme() {
  /** @type {(() => void) | null} */
  let stopQuery = null;
  const stopStore = themeStore.subscribe((preference) => {
    stopQuery?.();
    stopQuery = null;
    applyTheme(preference);
    const query = preference === 'system' ? lightQuery() : null;
    if (query) {
      const onChange = () => applyTheme(preference);
      query.addEventListener('change', onChange);
      stopQuery = () => query.removeEventListener('change', onChange);
    }
  });
  return () => {
    stopStore();
    stopQuery?.();
    stopQuery = null;
  };
}

/** dark → light → system → dark. @param {string} preference */
export function nextTheme(preference) {
  if (preference === 'dark') return 'light';
  if (preference === 'light') return 'system';
  return 'dark';
}

// ---- Status ----

/** @param {unknown} e */
function messageOf(e) {
  return e instanceof Error ? e.message : String(e);
}

/** GET /api/status into the status store; a failure goes to the log. */
export async function refreshStatus() {
  try {
    const snapshot = await api.status();
    statusStore.set(snapshot);
    onStatusArrived();
  } catch (e) {
    appendLog(messageOf(e), 'error');
  }
}

// ---- Change logger ----

/** @param {number} n */
const oneDecimal = (n) => Number(n).toFixed(1);

/** Phases of a running inference that get a log line when a model enters them. */
const LOGGED_PHASES = new Set(['processing', 'thinking', 'generating']);

/**
 * The log lines for the difference between two socket snapshots' model lists.
 * @param {any[]} previous
 * @param {any[]} next
 * @param {{ now: number, tokenLogTimes: Map<string, number>, locale?: string }} ctx
 * @returns {{ text: string, level: LogLevel }[]}
 */
export function modelChangeLines(previous, next, ctx) {
  /** @type {{ text: string, level: LogLevel }[]} */
  const lines = [];
  const before = new Map(previous.map((m) => [m.id, m]));
  const nextIds = new Set(next.map((m) => m.id));
  for (const n of next) {
    const p = before.get(n.id);
    if (n.processing && !p?.processing) {
      lines.push({ text: `${n.name} [${n.provider}]: inference started`, level: 'info' });
    } else if (!n.processing && p?.processing) {
      ctx.tokenLogTimes.delete(n.id);
      let text = `${n.name} [${n.provider}]: inference done`;
      if (n.tokens_per_sec > 0) text += ` · ${oneDecimal(n.tokens_per_sec)} t/s`;
      if (n.completion_tokens > 0) text += ` · ${n.completion_tokens} tokens`;
      lines.push({ text, level: 'success' });
    }
    if (n.processing && LOGGED_PHASES.has(n.phase) && p?.phase !== n.phase) {
      lines.push({ text: `${n.name}: ${lookupMessage(ctx.locale, n.phase)}`, level: 'info' });
    }
    if (n.processing && n.completion_tokens > 0) {
      const last = ctx.tokenLogTimes.get(n.id);
      if (last === undefined || ctx.now - last >= 1000) {
        ctx.tokenLogTimes.set(n.id, ctx.now);
        lines.push({
          text: `${n.name}: ${n.completion_tokens} ${lookupMessage(ctx.locale, 'genTok')} · ${oneDecimal(n.tokens_per_sec ?? 0)} ${lookupMessage(ctx.locale, 'tokensPerSec')}`,
          level: 'info'
        });
      }
    }
    const q = p?.queue_count ?? 0;
    const queue = n.queue_count ?? 0;
    if (queue > q) lines.push({ text: `${n.name}: queue depth ${queue}`, level: 'info' });
    else if (queue === 0 && q > 0) lines.push({ text: `${n.name}: queue cleared`, level: 'info' });
  }
  for (const p of previous) {
    if (nextIds.has(p.id)) continue;
    ctx.tokenLogTimes.delete(p.id);
    if (p.loaded) lines.push({ text: `${p.name} [${p.provider}]: unloaded`, level: 'info' });
  }
  return lines;
}

// ---- Live channel ----

/** Timings of the live channel; tests shorten them. */
export const liveTiming = {
  healthAttempts: 120,
  healthGapMs: 500,
  reconnectMs: 2000,
  fallbackPollMs: 2000,
  fastPollMs: 500
};

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * @typedef {{
 *   socket: WebSocket | null,
 *   models: any[],
 *   tokenLogTimes: Map<string, number>,
 *   stopped: boolean,
 *   initialPending: boolean,
 *   catchingUp: boolean,
 *   reconnectTimer: ReturnType<typeof setTimeout> | null,
 *   fallbackTimer: ReturnType<typeof setInterval> | null,
 *   fastTimer: ReturnType<typeof setInterval> | null,
 *   stops: (() => void)[]
 * }} Channel
 */

/** @type {Channel | null} */
let channel = null;
let channelUsers = 0;

function currentLocale() {
  return get(localeStore);
}

/**
 * Steps after the server answered: settings, network, locale and theme, status. Throws on a
 * failure of the settings or the status.
 * @param {string} notedLocale
 */
async function loadStores(notedLocale) {
  const record = await api.settings();
  settingsStore.set(record);
  try {
    networkStore.set(await api.network());
  } catch {
    networkStore.set(null);
  }
  localeStore.set(record?.locale ?? 'en');
  themeStore.set(record?.theme ?? 'system');
  const snapshot = await api.status();
  statusStore.set(snapshot);
  appendLog(lookupMessage(record?.locale ?? notedLocale, 'connectedToServer'), 'info');
}

/** @param {Channel} ch */
async function initialLoad(ch) {
  const noted = currentLocale();
  let up = false;
  for (let i = 0; i < liveTiming.healthAttempts && !ch.stopped; i++) {
    try {
      await api.health();
      up = true;
      break;
    } catch {
      await sleep(liveTiming.healthGapMs);
    }
  }
  if (ch.stopped) return;
  if (!up) {
    appendLog(lookupMessage(noted, 'serverUnreachable'), 'error');
    ch.initialPending = true;
    return;
  }
  try {
    await loadStores(noted);
    ch.initialPending = false;
  } catch (e) {
    appendLog(messageOf(e), 'error');
    ch.initialPending = true;
  }
}

// When the initial load failed (a server slow to start), the first status that arrives later
// runs its store steps again, so settings, network, locale and theme do not stay empty.
function onStatusArrived() {
  const ch = channel;
  if (!ch || ch.stopped || !ch.initialPending || ch.catchingUp) return;
  ch.catchingUp = true;
  loadStores(currentLocale())
    .then(() => {
      ch.initialPending = false;
    })
    .catch((e) => appendLog(messageOf(e), 'error'))
    .finally(() => {
      ch.catchingUp = false;
    });
}

/**
 * Handles one text from the live channel's socket (exported for tests).
 * @param {string} text
 */
export function handleLiveMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  try {
    if (!message || typeof message !== 'object') return;
    if (message.kind === 'generation') {
      appendGenerationText(String(message.model ?? ''), String(message.delta ?? ''));
    } else if ('job_id' in message) {
      handleJob(message);
    } else {
      const models = Array.isArray(message.models) ? message.models : [];
      const ch = channel;
      const previous = ch ? ch.models : [];
      const times = ch ? ch.tokenLogTimes : new Map();
      for (const line of modelChangeLines(previous, models, { now: Date.now(), tokenLogTimes: times, locale: currentLocale() })) {
        appendLog(line.text, line.level);
      }
      if (ch) ch.models = models;
      statusStore.set(message);
      onStatusArrived();
    }
  } catch {
    // A message that cannot be handled is dropped.
  }
}

/** @param {any} job */
function handleJob(job) {
  pullJobsStore.update((jobs) => ({ ...jobs, [job.job_id]: job }));
  let text = `${job.provider}/${job.model}: ${job.status} `;
  if (typeof job.percent === 'number' && job.percent !== 0) text += `${Math.round(job.percent)}%`;
  const failed = job.status === 'error' || job.status === 'failed';
  appendLog(text, failed ? 'error' : 'info');
  if (failed) {
    errorToast(String(job.error ?? job.message ?? ''), currentLocale(), { title: `${job.provider}/${job.model}`, log: false });
  }
}

function visibilityMessage() {
  return JSON.stringify({ type: 'visibility', hidden: typeof document !== 'undefined' && document.hidden === true });
}

/** @param {Channel} ch */
function openSocket(ch) {
  if (ch.stopped) return;
  if (ch.socket) {
    const old = ch.socket;
    ch.socket = null;
    old.onopen = old.onmessage = old.onerror = old.onclose = null;
    try {
      old.close();
    } catch {
      // already closed
    }
  }
  /** @type {WebSocket} */
  let socket;
  try {
    socket = new WebSocket(api.liveChannelUrl());
  } catch {
    // Building the socket failed (such as an API base not ready yet): retry like after a close.
    scheduleReconnect(ch);
    return;
  }
  ch.socket = socket;
  socket.onopen = () => {
    try {
      socket.send(visibilityMessage());
    } catch {
      // the close handler takes over
    }
  };
  socket.onerror = () => {
    try {
      socket.close();
    } catch {
      // already closing
    }
  };
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') handleLiveMessage(event.data);
  };
  socket.onclose = () => {
    if (ch.socket === socket) ch.socket = null;
    scheduleReconnect(ch);
  };
}

/** @param {Channel} ch */
function scheduleReconnect(ch) {
  if (ch.stopped || ch.reconnectTimer) return;
  ch.reconnectTimer = setTimeout(() => {
    ch.reconnectTimer = null;
    openSocket(ch);
  }, liveTiming.reconnectMs);
}

/** @param {any} snapshot */
function needsFastPoll(snapshot) {
  if (!snapshot) return false;
  const activity = snapshot.activity ?? {};
  if (activity.any_processing || activity.any_loading) return true;
  return Array.isArray(snapshot.models) && snapshot.models.some((/** @type {any} */ m) => m?.loading);
}

/**
 * Starts the live channel for the caller's lifetime and returns the function that stops it.
 * The channel runs once per page: further starts while it runs only share it, and it stops when
 * the last starter stops.
 */
export function startLiveChannel() {
  channelUsers += 1;
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    channelUsers -= 1;
    if (channelUsers === 0) stopChannel();
  };
  if (channel) return release;

  /** @type {Channel} */
  const ch = {
    socket: null,
    models: [],
    tokenLogTimes: new Map(),
    stopped: false,
    initialPending: false,
    catchingUp: false,
    reconnectTimer: null,
    fallbackTimer: null,
    fastTimer: null,
    stops: []
  };
  channel = ch;

  ch.stops.push(watchTheme());
  initialLoad(ch).finally(() => openSocket(ch));
  ch.stops.push(
    statusStore.subscribe((snapshot) => {
      if (needsFastPoll(snapshot)) {
        if (!ch.fastTimer && !ch.stopped) ch.fastTimer = setInterval(refreshStatus, liveTiming.fastPollMs);
      } else if (ch.fastTimer) {
        clearInterval(ch.fastTimer);
        ch.fastTimer = null;
      }
    })
  );
  ch.fallbackTimer = setInterval(() => {
    if (!ch.socket || ch.socket.readyState !== WebSocket.OPEN) refreshStatus();
  }, liveTiming.fallbackPollMs);
  if (typeof document !== 'undefined') {
    const onVisibility = () => {
      if (ch.socket && ch.socket.readyState === WebSocket.OPEN) ch.socket.send(visibilityMessage());
    };
    document.addEventListener('visibilitychange', onVisibility);
    ch.stops.push(() => document.removeEventListener('visibilitychange', onVisibility));
  }
  return release;
}

function stopChannel() {
  const ch = channel;
  if (!ch) return;
  channel = null;
  ch.stopped = true;
  for (const stop of ch.stops) stop();
  if (ch.fallbackTimer) clearInterval(ch.fallbackTimer);
  if (ch.fastTimer) clearInterval(ch.fastTimer);
  if (ch.reconnectTimer) clearTimeout(ch.reconnectTimer);
  ch.fallbackTimer = ch.fastTimer = ch.reconnectTimer = null;
  const socket = ch.socket;
  ch.socket = null;
  if (socket) {
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // already closed
    }
  }
}

/** Whether the live channel runs (tests). */
export function liveChannelRunning() {
  return channel !== null;
}
