// The live channel: a WebSocket to /api/ws, with polling as its fallback, that keeps the status
// and the download jobs current and writes what happens on the models into the developer log.
// It also runs the initial load of the shared stores and the theme watch for the page.
import { get } from 'svelte/store';
import * as api from './api.js';
import { appendGenerationText, appendLog } from './devLog.js';
import { lookupMessage } from './messages.js';
import { localeStore, networkStore, pullJobsStore, serverReachableStore, settingsStore, statusStore } from './stores.js';
import { themeStore, watchTheme } from './theme.js';
import { errorToast } from './toasts.js';

/** @typedef {import('./devLog.js').LogLevel} LogLevel */

// ---- Status ----

/** @param {unknown} e */
function messageOf(e) {
  return e instanceof Error ? e.message : String(e);
}

/**
 * GET /api/status into the status store; a failure goes to the log, and while the socket is not
 * open it also marks the server as not reachable.
 */
export async function refreshStatus() {
  try {
    const snapshot = await api.status();
    statusStore.set(snapshot);
    serverReachableStore.set(true);
    onStatusArrived();
  } catch (e) {
    appendLog(messageOf(e), 'error');
    if (!socketOpen()) serverReachableStore.set(false);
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
  serverReachableStore.set(true);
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
      serverReachableStore.set(true);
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

/** Whether the live channel's socket is open now. */
function socketOpen() {
  const socket = channel?.socket;
  return socket != null && socket.readyState === WebSocket.OPEN;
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
