import { describe, expect, it } from 'vitest';
import {
  builtinTestAlert,
  canonicalSelection,
  createSaveQueue,
  customProviderId,
  providerSaveRecord,
  randomUuid,
  shownStatus
} from '$lib/providers/providersPage.js';
import { lookupMessage } from '$lib/messages.js';

const t = (/** @type {string} */ key) => lookupMessage('en', key);
const HEX8 = /^[0-9a-f]{8}$/;
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('customProviderId', () => {
  it.each([
    ['My API', 'my-api'],
    ['  Ünïcode Model!!  ', 'n-code-model'],
    ['!!!', 'custom'],
    ['', 'custom'],
    ['--a--b--', 'a-b']
  ])('%j → %s- and 8 hex digits', (name, slug) => {
    const id = customProviderId(name);
    expect(id.slice(0, slug.length + 1)).toBe(`${slug}-`);
    expect(id.slice(slug.length + 1)).toMatch(HEX8);
  });

  it('makes a version-4 UUID from getRandomValues where randomUUID is missing (no secure context)', () => {
    const source = { getRandomValues: (/** @type {Uint8Array} */ a) => a.fill(0xff) };
    expect(randomUuid(source)).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    const real = { getRandomValues: (/** @type {Uint8Array} */ a) => crypto.getRandomValues(a) };
    for (let i = 0; i < 20; i++) expect(randomUuid(real)).toMatch(UUID4);
    expect(customProviderId('My API', () => randomUuid(real))).toMatch(/^my-api-[0-9a-f]{8}$/);
  });
});

describe('providerSaveRecord', () => {
  const server = { window_width: 1234, theme: 'light', ollama_url: 'http://old', custom_providers: [{ id: 'x' }], bridge: { a: 1 } };

  it('keeps what the server holds and takes only the page’s fields', () => {
    const working = { window_width: 1600, theme: 'dark', ollama_url: 'localhost:1', ollama_enabled: false, locale: 'tr', custom_providers: /** @type {any[]} */ ([]) };
    expect(providerSaveRecord(server, working)).toEqual({
      window_width: 1234,
      theme: 'light',
      bridge: { a: 1 },
      ollama_url: 'localhost:1',
      ollama_enabled: false,
      locale: 'tr',
      custom_providers: []
    });
  });

  it('takes the server’s custom providers when the page has none, else none', () => {
    expect(providerSaveRecord(server, {}).custom_providers).toEqual([{ id: 'x' }]);
    expect(providerSaveRecord({}, {}).custom_providers).toEqual([]);
  });
});

describe('builtinTestAlert', () => {
  const up = { connected: true };
  const down = { connected: false };
  it.each([
    ['both on, both up', { ollama: up, lmstudio: up }, {}, 'Ollama: Connected · LM Studio: Connected', 'success'],
    ['both on, one up', { ollama: up, lmstudio: down }, {}, 'Ollama: Connected · LM Studio: Disconnected', 'warn'],
    ['LM Studio off, Ollama up', { ollama: up, lmstudio: down }, { lmstudio_enabled: false }, 'Ollama: Connected · LM Studio: Disconnected', 'success'],
    ['LM Studio off, Ollama down', { ollama: down, lmstudio: down }, { lmstudio_enabled: false }, 'Ollama: Disconnected · LM Studio: Disconnected', 'error'],
    ['both off', { ollama: down, lmstudio: down }, { ollama_enabled: false, lmstudio_enabled: false }, 'Saved', 'success']
  ])('%s', (_name, result, working, text, kind) => {
    expect(builtinTestAlert(result, working, t)).toEqual({ text, kind });
  });
});

describe('canonicalSelection', () => {
  const ids = ['ollama', 'lmstudio', 'my-api-1'];
  const storage = (/** @type {string | null} */ value) =>
    /** @type {Storage} */ (/** @type {unknown} */ ({ getItem: () => value, setItem: () => {} }));
  it.each([
    ['/providers#lmstudio', null, { replace: '/providers?p=lmstudio', remember: null }],
    ['/providers?p=my-api-1', null, { replace: null, remember: 'my-api-1' }],
    ['/providers?p=nope', 'lmstudio', { replace: '/providers?p=lmstudio', remember: null }],
    ['/providers?p=nope', 'gone', { replace: '/providers?p=ollama', remember: null }],
    ['/providers?p=nope#lmstudio', null, { replace: '/providers?p=ollama', remember: null }],
    ['/providers', 'my-api-1', { replace: '/providers?p=my-api-1', remember: null }]
  ])('%s (remembered %s)', (path, remembered, expected) => {
    expect(canonicalSelection(new URL(path, 'http://x'), ids, storage(remembered))).toEqual(expected);
  });
});

describe('shownStatus', () => {
  it('a built-in test result stays ahead of the live status; custom ones follow the live status', () => {
    const state = {
      working: { custom_providers: [{ id: 'c', enabled: false }] },
      builtinTest: { ollama: { connected: false, enabled: true } },
      snapshot: { ollama: { connected: true, enabled: true }, custom: { c: { connected: true, enabled: true } } },
      customTests: { c: { connected: false, enabled: true } }
    };
    expect(shownStatus('ollama', state).connected).toBe(false);
    expect(shownStatus('c', state).connected).toBe(true);
    expect(shownStatus('c', { ...state, snapshot: {} }).connected).toBe(false);
    expect(shownStatus('c', { ...state, snapshot: {}, customTests: {} })).toEqual({ connected: false, enabled: false });
    expect(shownStatus('lmstudio', { ...state, snapshot: null })).toEqual({ connected: false, enabled: true });
  });
});

describe('createSaveQueue', () => {
  it('runs one save at a time; saves asked for meanwhile join into one that starts after it', async () => {
    const queue = createSaveQueue();
    /** @type {string[]} */
    const log = [];
    /** @type {(() => void)[]} */
    const release = [];
    let n = 0;
    const run = () => {
      const mine = ++n;
      log.push(`start ${mine}`);
      return new Promise((resolve) => release.push(() => (log.push(`end ${mine}`), resolve(true))));
    };
    const first = queue.save(run);
    await Promise.resolve();
    const second = queue.save(run);
    const third = queue.save(run);
    expect(second).toBe(third);
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['start 1']);
    release[0]();
    await first;
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(['start 1', 'end 1', 'start 2']);
    release[1]();
    expect(await second).toBe(true);
    expect(n).toBe(2);
  });
});
