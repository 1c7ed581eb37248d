import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { resetApiBaseForTests } from '$lib/api.js';
import { appendGenerationText, appendLog, logsStore } from '$lib/devLog.js';
import { handleLiveMessage, liveChannelRunning, liveTiming, modelChangeLines, startLiveChannel } from '$lib/liveChannel.js';
import { closeLoadError, loadErrorDialogStore, showLoadError } from '$lib/loadError.js';
import { localeStore, networkStore, pullJobsStore, serverReachableStore, settingsStore, statusStore } from '$lib/stores.js';
import { nextTheme, themeStore } from '$lib/theme.js';
import { errorToast, successToast, toastStore } from '$lib/toasts.js';

/** @typedef {import('$lib/types.js').ModelRecord} ModelRecord */

const texts = () => get(logsStore).map((e) => e.text);

function resetStores() {
  logsStore.set([]);
  toastStore.set([]);
  pullJobsStore.set({});
  statusStore.set(null);
  settingsStore.set(null);
  networkStore.set(null);
  localeStore.set('en');
  themeStore.set('system');
  serverReachableStore.set(true);
  closeLoadError();
}

beforeEach(resetStores);

describe('developer log', () => {
  it('keeps the newest 100 entries', () => {
    for (let i = 1; i <= 101; i++) appendLog(`line ${i}`);
    const log = texts();
    expect(log).toHaveLength(100);
    expect(log[0]).toBe('line 2');
    expect(log[99]).toBe('line 101');
  });

  it('grows one generation entry per model run', () => {
    appendGenerationText('m', 'Hel');
    appendGenerationText('m', 'lo');
    expect(texts()).toEqual(['m: Hello']);
    appendGenerationText('other', 'x');
    appendGenerationText('m', '!');
    expect(texts()).toEqual(['m: Hello', 'other: x', 'm: !']);
    expect(get(logsStore).every((e) => e.kind === 'gen' && e.level === 'info')).toBe(true);
  });

  it('keeps a generation entry to its last 4000 characters', () => {
    appendGenerationText('m', 'a'.repeat(3000));
    appendGenerationText('m', 'b'.repeat(3000));
    const [entry] = get(logsStore);
    expect(entry.text).toBe(`m: ${'a'.repeat(1000)}${'b'.repeat(3000)}`);
  });

  it('gives entries an id of time, "-" and five base-36 characters', () => {
    appendLog('x', 'success', 'T');
    const [entry] = get(logsStore);
    expect(entry.id).toMatch(/^\d+-[0-9a-z]{5}$/);
    expect(entry).toMatchObject({ level: 'success', title: 'T', text: 'x' });
  });
});

describe('toasts and the load-error dialog', () => {
  it('error and success toasts log as the table says, and toasts leave after 5 s', () => {
    vi.useFakeTimers();
    try {
      errorToast('bad', 'tr');
      errorToast('quiet', 'en', { title: 'T', log: false });
      successToast('good', 'en');
      expect(get(toastStore).map((t) => [t.kind, t.message, t.title])).toEqual([
        ['error', 'bad', 'Hata'],
        ['error', 'quiet', 'T'],
        ['success', 'good', 'Success']
      ]);
      expect(get(logsStore).map((e) => [e.level, e.text, e.title])).toEqual([
        ['error', 'bad', 'Hata'],
        ['info', 'good', undefined]
      ]);
      vi.advanceTimersByTime(4999);
      expect(get(toastStore)).toHaveLength(3);
      vi.advanceTimersByTime(1);
      expect(get(toastStore)).toHaveLength(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the cleaned load error and logs it', () => {
    showLoadError('Ollama load failed: 500 Internal Server Error: out of memory', 'en');
    expect(get(loadErrorDialogStore)).toEqual({ open: true, detail: ': out of memory' });
    expect(get(logsStore).map((e) => [e.level, e.text, e.title])).toEqual([['error', ': out of memory', 'Failed to load the model']]);
    closeLoadError();
    expect(get(loadErrorDialogStore)).toEqual({ open: false, detail: '' });
  });
});

describe('live messages', () => {
  it('a failed job with a null error raises one toast with its message and one log line', () => {
    handleLiveMessage(
      JSON.stringify({ job_id: 'j1', provider: 'ollama', model: 'llama3', status: 'failed', percent: 0, message: 'disk full', error: null })
    );
    expect(get(toastStore).map((t) => [t.kind, t.message, t.title])).toEqual([['error', 'disk full', 'ollama/llama3']]);
    expect(get(logsStore).map((e) => [e.level, e.text])).toEqual([['error', 'ollama/llama3: failed ']]);
    expect(get(pullJobsStore).j1.status).toBe('failed');
  });

  it('a downloading job replaces the previous record and logs its rounded percent', () => {
    handleLiveMessage(JSON.stringify({ job_id: 'j', provider: 'lmstudio', model: 'm', status: 'downloading', percent: 41.6, message: '', error: null }));
    handleLiveMessage(JSON.stringify({ job_id: 'j', provider: 'lmstudio', model: 'm', status: 'completed', percent: 100, message: '', error: null }));
    expect(texts()).toEqual(['lmstudio/m: downloading 42%', 'lmstudio/m: completed 100%']);
    expect(get(pullJobsStore).j.status).toBe('completed');
    expect(get(toastStore)).toHaveLength(0);
  });

  it('generation events feed the log; snapshots the status; garbage is dropped', () => {
    handleLiveMessage(JSON.stringify({ kind: 'generation', model: 'm', delta: 'Hi', phase: 'generating', provider: 'ollama', completion_tokens: 1 }));
    handleLiveMessage('not json');
    handleLiveMessage('null');
    const snapshot = { models: /** @type {ModelRecord[]} */ ([]), activity: { any_processing: false, any_loading: false } };
    handleLiveMessage(JSON.stringify(snapshot));
    expect(texts()).toEqual(['m: Hi']);
    expect(get(statusStore)).toEqual(snapshot);
  });
});

describe('change logger', () => {
  /** @type {(over?: Partial<ModelRecord>) => ModelRecord} */
  const model = (over) =>
    /** @type {ModelRecord} */ ({ id: 'ollama:m', name: 'm', provider: 'ollama', loaded: true, processing: false, phase: '', queue_count: 0, completion_tokens: 0, tokens_per_sec: 0, ...over });
  /** @type {(prev: ModelRecord[], next: ModelRecord[], times?: Map<string, number>, now?: number) => string[]} */
  const run = (prev, next, times = new Map(), now = 10_000) =>
    modelChangeLines(prev, next, { now, tokenLogTimes: times, locale: 'en' }).map((l) => `${l.level}|${l.text}`);

  it.each([
    ['inference starts', [model()], [model({ processing: true })], ['info|m [ollama]: inference started']],
    ['a new model arrives processing', [], [model({ processing: true })], ['info|m [ollama]: inference started']],
    [
      'inference ends with its rate and tokens',
      [model({ processing: true })],
      [model({ tokens_per_sec: 12.345, completion_tokens: 80 })],
      ['success|m [ollama]: inference done · 12.3 t/s · 80 tokens']
    ],
    ['inference ends without figures', [model({ processing: true })], [model()], ['success|m [ollama]: inference done']],
    [
      'a phase change while processing',
      [model({ processing: true, phase: 'thinking' })],
      [model({ processing: true, phase: 'generating' })],
      ['info|m: Generating']
    ],
    ['an unknown phase word is not logged', [model({ processing: true })], [model({ processing: true, phase: 'embedding' })], []],
    [
      'token counts while processing',
      [model({ processing: true, phase: 'generating' })],
      [model({ processing: true, phase: 'generating', completion_tokens: 42, tokens_per_sec: 9 })],
      ['info|m: 42 tok · 9.0 t/s']
    ],
    ['queue grows', [model({ queue_count: 1 })], [model({ queue_count: 3 })], ['info|m: queue depth 3']],
    ['queue clears', [model({ queue_count: 2 })], [model({ queue_count: 0 })], ['info|m: queue cleared']],
    ['a loaded model leaves', [model()], [], ['info|m [ollama]: unloaded']],
    ['an unloaded model leaves silently', [model({ loaded: false })], [], []]
  ])('%s', (_name, prev, next, expected) => {
    expect(run(prev, next)).toEqual(expected);
  });

  it('writes token counts at most once a second per model', () => {
    const times = new Map();
    const busy = (/** @type {number} */ tokens) => [model({ processing: true, phase: 'generating', completion_tokens: tokens, tokens_per_sec: 5 })];
    expect(run(busy(1), busy(2), times, 1000)).toEqual(['info|m: 2 tok · 5.0 t/s']);
    expect(run(busy(2), busy(3), times, 1999)).toEqual([]);
    expect(run(busy(3), busy(4), times, 2000)).toEqual(['info|m: 4 tok · 5.0 t/s']);
  });
});

describe('nextTheme', () => {
  it('cycles dark → light → system → dark', () => {
    expect(nextTheme('dark')).toBe('light');
    expect(nextTheme('light')).toBe('system');
    expect(nextTheme('system')).toBe('dark');
    expect(nextTheme('weird')).toBe('dark');
    expect(nextTheme(nextTheme(nextTheme('dark')))).toBe('dark');
  });
});

/** A WebSocket stand-in the tests open, feed and close by hand. */
class FakeSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  /** @type {FakeSocket[]} */
  static all = [];
  /** @param {string} url */
  constructor(url) {
    this.url = url;
    this.readyState = FakeSocket.CONNECTING;
    /** @type {string[]} */
    this.sent = [];
    /** @type {any} */
    this.onopen = this.onmessage = this.onerror = this.onclose = null;
    FakeSocket.all.push(this);
  }
  /** @param {string} text */
  send(text) {
    this.sent.push(text);
  }
  close() {
    if (this.readyState === FakeSocket.CLOSED) return;
    this.readyState = FakeSocket.CLOSED;
    this.onclose?.({});
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.onopen?.({});
  }
  /** @param {unknown} value */
  message(value) {
    this.onmessage?.({ data: JSON.stringify(value) });
  }
}

describe('live channel', () => {
  const saved = { ...liveTiming };
  /** @type {Record<string, (() => Response) | undefined>} */
  let routes;
  /** @type {string[]} */
  let requested;
  /** @type {() => void} */
  let stop = () => {};

  beforeEach(() => {
    resetApiBaseForTests();
    FakeSocket.all = [];
    requested = [];
    Object.assign(liveTiming, { healthAttempts: 3, healthGapMs: 1, reconnectMs: 20, fallbackPollMs: 15, fastPollMs: 5 });
    vi.stubGlobal('WebSocket', FakeSocket);
    routes = {
      '/api/health': () => Response.json({ app: 'lumivane', ok: true }),
      '/api/settings': () => Response.json({ locale: 'tr', theme: 'light' }),
      '/api/network': () => new Response('nope', { status: 500 }),
      '/api/status': () => Response.json({ models: [], activity: { any_processing: false, any_loading: false } })
    };
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url) => {
        const path = new URL(String(url)).pathname;
        requested.push(path);
        const route = routes[path];
        if (!route) throw new TypeError('Failed to fetch');
        return route();
      })
    );
  });

  afterEach(() => {
    stop();
    vi.useRealTimers();
    Object.assign(liveTiming, saved);
    resetApiBaseForTests();
  });

  /** @type {(cond: () => unknown, what?: string) => Promise<void>} */
  const until = (cond, what) => vi.waitFor(() => expect(cond(), what).toBeTruthy(), { timeout: 2000, interval: 2 });

  it('loads the stores, logs the connection in the settings locale, and opens one socket', async () => {
    vi.useFakeTimers();
    stop = startLiveChannel();
    const second = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    expect(get(settingsStore)).toEqual({ locale: 'tr', theme: 'light' });
    expect(get(networkStore)).toBeNull();
    expect(get(localeStore)).toBe('tr');
    expect(get(themeStore)).toBe('light');
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(texts()).toContain('Lumivane sunucusuna bağlandı');
    const socket = FakeSocket.all[0];
    expect(socket.url).toBe(`${location.origin.replace('http', 'ws')}/api/ws`);
    socket.open();
    expect(socket.sent).toEqual(['{"type":"visibility","hidden":false}']);
    // The second start shares the channel; releasing it leaves the channel running: the socket
    // stays open, past the time a reconnect would take.
    second();
    expect(liveChannelRunning()).toBe(true);
    expect(socket.readyState).toBe(FakeSocket.OPEN);
    await vi.advanceTimersByTimeAsync(liveTiming.reconnectMs * 2);
    expect(FakeSocket.all).toHaveLength(1);
    expect(socket.readyState).toBe(FakeSocket.OPEN);
  });

  it('reconnects 2 s after a close and polls while the socket is not open', async () => {
    vi.useFakeTimers();
    stop = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    FakeSocket.all[0].close();
    await until(() => FakeSocket.all.length === 2);
    const polls = requested.filter((p) => p === '/api/status').length;
    await until(() => requested.filter((p) => p === '/api/status').length >= polls + 2, 'fallback polls');
    FakeSocket.all[1].open();
    await vi.advanceTimersByTimeAsync(0); // a poll already under way asks now
    const openPolls = requested.filter((p) => p === '/api/status').length;
    await vi.advanceTimersByTimeAsync(liveTiming.fallbackPollMs * 4);
    expect(requested.filter((p) => p === '/api/status').length).toBe(openPolls);
  });

  it('polls every 500 ms while a model loads, not at the 2 s fallback pace, and stops once idle', async () => {
    // The real cadences, on fake time: the poll count is checked at exact instants.
    Object.assign(liveTiming, { fastPollMs: saved.fastPollMs, fallbackPollMs: saved.fallbackPollMs });
    expect([liveTiming.fastPollMs, liveTiming.fallbackPollMs]).toEqual([500, 2000]);
    vi.useFakeTimers();
    stop = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    const socket = FakeSocket.all[0];
    socket.open();
    const count = () => requested.filter((p) => p === '/api/status').length;
    const loading = { models: [{ id: 'a', name: 'a', provider: 'lmstudio', loading: true }], activity: {} };
    routes['/api/status'] = () => Response.json(loading);
    socket.message(loading);
    const start = count();
    await vi.advanceTimersByTimeAsync(499);
    expect(count()).toBe(start);
    await vi.advanceTimersByTimeAsync(1);
    expect(count()).toBe(start + 1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(count()).toBe(start + 3);

    const idle = { models: /** @type {ModelRecord[]} */ ([]), activity: { any_processing: false, any_loading: false } };
    routes['/api/status'] = () => Response.json(idle);
    socket.message(idle);
    const stopped = count();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count()).toBe(stopped);
  });

  it('after a failed initial load, the first status that arrives loads the stores', async () => {
    // The server is down: nothing answers.
    const up = { ...routes };
    routes = {};
    stop = startLiveChannel();
    await until(() => texts().some((t) => t.startsWith('Cannot reach Lumivane server')));
    expect(get(settingsStore)).toBeNull();
    routes = up;
    await until(() => FakeSocket.all.length >= 1);
    FakeSocket.all.at(-1).open();
    FakeSocket.all.at(-1).message({ models: [], activity: {} });
    await until(() => get(settingsStore) !== null);
    expect(get(localeStore)).toBe('tr');
    expect(texts()).toContain('Lumivane sunucusuna bağlandı');
  });

  it('the server counts as not reachable only while the socket is down and the status fails, until a status arrives', async () => {
    const reachable = () => get(serverReachableStore);
    const statusUp = routes['/api/status'];
    const down = () => new Response('', { status: 502, statusText: 'Bad Gateway' });
    stop = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    const first = FakeSocket.all[0];
    first.open();
    first.message({ models: [], activity: {} });
    expect(reachable()).toBe(true);

    // A failing poll while the socket is open (the fast poll) changes nothing.
    routes['/api/status'] = down;
    first.message({ models: [{ id: 'a', name: 'a', provider: 'ollama', loading: true }], activity: {} });
    const polls = requested.filter((p) => p === '/api/status').length;
    await until(() => requested.filter((p) => p === '/api/status').length >= polls + 2, 'fast polls');
    expect(reachable()).toBe(true);

    // The socket down alone changes nothing while the status answers.
    routes['/api/status'] = statusUp;
    first.message({ models: [], activity: {} });
    first.close();
    const closedPolls = requested.filter((p) => p === '/api/status').length;
    await until(() => requested.filter((p) => p === '/api/status').length >= closedPolls + 2, 'fallback polls');
    expect(reachable()).toBe(true);

    // Socket down and the status failing: not reachable, until a status arrives over the socket.
    routes['/api/status'] = down;
    await until(() => reachable() === false, 'not reachable');
    await until(() => FakeSocket.all.length >= 2, 'a reconnect');
    const socket = /** @type {FakeSocket} */ (FakeSocket.all.at(-1));
    socket.open();
    expect(reachable()).toBe(false);
    socket.message({ models: [], activity: {} });
    expect(reachable()).toBe(true);

    // ... or through a poll.
    socket.close();
    await until(() => reachable() === false, 'not reachable again');
    routes['/api/status'] = statusUp;
    await until(() => reachable() === true, 'reachable after a poll');
  });

  it('a socket that cannot be built is retried like a close', async () => {
    let builds = 0;
    vi.stubGlobal(
      'WebSocket',
      class extends FakeSocket {
        /** @param {string} url */
        constructor(url) {
          builds += 1;
          if (builds <= 2) throw new Error('API base not ready');
          super(url);
        }
      }
    );
    stop = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    expect(builds).toBe(3);
  });

  it('stops for good: no reconnect after teardown', async () => {
    vi.useFakeTimers();
    stop = startLiveChannel();
    await until(() => FakeSocket.all.length === 1);
    stop();
    stop = () => {};
    // No timer is left to reconnect or poll, and none fires past a reconnect's time.
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(liveTiming.reconnectMs * 3);
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0].readyState).toBe(FakeSocket.CLOSED);
  });
});
