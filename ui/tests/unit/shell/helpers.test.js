import { describe, expect, it, vi } from 'vitest';
import { openElsewhere, runExit, saveTheme } from '../../../src/lib/shell/actions.js';
import { currentSection, isNavActive, resolveSettingsSection, subnavItems } from '../../../src/lib/shell/nav.js';
import {
  customUrlAffix,
  providerIds,
  providerLabel,
  providerPageUrl,
  rememberedProvider,
  rememberProvider,
  selectedProvider,
  speaksOllamaApi
} from '../../../src/lib/shell/providers.js';
import { createCopyMark, serverRows } from '../../../src/lib/shell/servers.js';
import { createWindowSizeSaver } from '../../../src/lib/shell/windowSize.js';

const SETTINGS = {
  ollama_url: 'http://127.0.0.1:11434',
  lmstudio_url: 'http://127.0.0.1:1234',
  custom_providers: [
    { id: 'work', name: 'Work' },
    { id: 'lab', name: '' }
  ]
};

/** A localStorage stand-in; `broken` throws on every call. */
function storage(/** @type {Record<string, string>} */ values = {}, broken = false) {
  return /** @type {Storage} */ (
    /** @type {unknown} */ ({
      getItem: (/** @type {string} */ k) => {
        if (broken) throw new Error('denied');
        return values[k] ?? null;
      },
      setItem: (/** @type {string} */ k, /** @type {string} */ v) => {
        if (broken) throw new Error('denied');
        values[k] = v;
      }
    })
  );
}

describe('providers', () => {
  it('lists ids and labels', () => {
    const ids = providerIds(SETTINGS);
    expect(ids).toEqual(['ollama', 'lmstudio', 'work', 'lab']);
    expect(ids.map((id) => providerLabel(SETTINGS, id))).toEqual(['Ollama', 'LM Studio', 'Work', 'lab']);
    expect(providerLabel(SETTINGS, 'gone')).toBe('gone');
    expect(providerIds(null)).toEqual(['ollama', 'lmstudio']);
    expect(providerPageUrl('a b/c')).toBe('/providers?p=a%20b%2Fc');
  });

  it.each([
    ['?p=nobody#lmstudio', {}, 'lmstudio'],
    ['?p=%20work%20', {}, 'work'],
    ['?p=nobody', { 'lumivane:lastProvider': 'lab' }, 'lab'],
    ['', { 'lumivane:lastProvider': 'gone' }, 'ollama'],
    ['#%20', {}, 'ollama']
  ])('selects the provider of %j with storage %j as %s', (suffix, values, expected) => {
    const url = new URL(`http://x/providers${suffix}`);
    expect(selectedProvider(url, providerIds(SETTINGS), storage(values))).toBe(expected);
  });

  it('remembers through storage and survives a failing one', () => {
    const values = {};
    rememberProvider('lab', storage(values));
    expect(rememberedProvider(providerIds(SETTINGS), storage(values))).toBe('lab');
    expect(() => rememberProvider('lab', storage({}, true))).not.toThrow();
    expect(rememberedProvider(providerIds(SETTINGS), storage({}, true))).toBe('ollama');
  });

  it('knows which providers speak the Ollama API', () => {
    const status = { custom: { work: { backend: 'ollama' }, lab: { backend: 'openai' } } };
    expect(['ollama', 'lmstudio', 'work', 'lab', 'none'].map((id) => speaksOllamaApi(id, status))).toEqual([
      true,
      true,
      true,
      false,
      false
    ]);
    expect(speaksOllamaApi('toString', status)).toBe(false);
  });

  it.each([
    ['localhost:8080', 'openai', 'http://', '/v1'],
    ['https://host', 'auto', '', '/api · /v1'],
    ['HTTP:host', 'as_is', '', ''],
    ['ftp://host', null, '', '/api · /v1'],
    ['   ', 'ollama', '', '/api · /v1']
  ])('the URL %j with API type %s gets the hint %j … %j', (url, apiType, prefix, suffix) => {
    expect(customUrlAffix(url, apiType)).toEqual({ prefix, suffix });
  });
});

describe('navigation', () => {
  it.each([
    ['/', '/'],
    ['/modelsx', '/models'],
    ['/models/x', '/models'],
    ['/providers', '/providers'],
    ['/settings', '/settings'],
    ['/unknown', '/']
  ])('the path %s belongs to the section %s', (path, href) => {
    expect(currentSection(path).href).toBe(href);
  });

  it('"/" is active only on "/"', () => {
    expect(isNavActive('/', '/')).toBe(true);
    expect(isNavActive('/', '/models')).toBe(false);
    expect(isNavActive('/models', '/modelsx')).toBe(true);
  });

  it('lists each section\'s items with the active one', () => {
    const active = (/** @type {string} */ url) =>
      subnavItems(new URL(`http://x${url}`), SETTINGS, storage())
        .filter((i) => i.active)
        .map((i) => i.href);
    expect(subnavItems(new URL('http://x/'), SETTINGS)).toEqual([]);
    expect(active('/models')).toEqual(['/models?tab=installed']);
    expect(active('/models?tab=search')).toEqual(['/models?tab=search']);
    expect(active('/providers?p=work')).toEqual(['/providers?p=work']);
    expect(active('/settings#launch')).toEqual(['/settings?s=startup']);
    expect(subnavItems(new URL('http://x/providers'), null)).toEqual([]);
  });

  it.each([
    ['network', '', 'network'],
    [' updates ', '#general', 'updates'],
    ['bogus', '#models', 'models'],
    [null, '#defaults', 'models'],
    [null, '#appearance', 'general'],
    [null, '#exit', 'startup'],
    ['launch', '', 'general']
  ])('settings section of s=%j and fragment %j is %s', (s, fragment, expected) => {
    expect(resolveSettingsSection(s, fragment)).toBe(expected);
  });
});

describe('servers panel rows', () => {
  const ROWS = (/** @type {any} */ settings, /** @type {any} */ status) =>
    serverRows(settings, status, 'http://127.0.0.1:8787/v1').map((r) => [r.key, r.url, r.online, r.statusKey]);

  it('shows "—" and stopped rows before settings and status arrive', () => {
    expect(ROWS(null, null)).toEqual([
      ['bridge', '—', true, 'statusRunning'],
      ['ollama', '—', false, 'statusStopped'],
      ['lmstudio', '—', false, 'statusStopped']
    ]);
  });

  it('reads each provider\'s state', () => {
    const status = { ollama: { enabled: false, connected: true }, lmstudio: { enabled: true, connected: true } };
    expect(ROWS(SETTINGS, status)).toEqual([
      ['bridge', 'http://127.0.0.1:8787/v1', true, 'statusRunning'],
      ['ollama', 'http://127.0.0.1:11434', false, 'disabled'],
      ['lmstudio', 'http://127.0.0.1:1234', true, 'statusRunning']
    ]);
    expect(ROWS(SETTINGS, { ollama: { enabled: true, connected: false } })[1]).toEqual([
      'ollama',
      'http://127.0.0.1:11434',
      false,
      'statusStopped'
    ]);
  });

  it('keeps the copied mark 1,500 ms from the first copy; another row moves it', async () => {
    vi.useFakeTimers();
    try {
      const marks = /** @type {(string | null)[]} */ ([]);
      const writes = /** @type {string[]} */ ([]);
      const mark = createCopyMark({ onChange: (k) => marks.push(k), writeText: async (t) => void writes.push(t) });
      await mark.copy('bridge', 'u1');
      await vi.advanceTimersByTimeAsync(1000);
      await mark.copy('bridge', 'u1');
      await vi.advanceTimersByTimeAsync(500);
      expect(mark.copied).toBeNull();
      await mark.copy('bridge', 'u1');
      await vi.advanceTimersByTimeAsync(1000);
      await mark.copy('ollama', 'u2');
      await vi.advanceTimersByTimeAsync(500);
      expect(mark.copied).toBe('ollama');
      // Back to the first row before the second row's mark ends: a fresh 1,500 ms of its own.
      await mark.copy('bridge', 'u1');
      await vi.advanceTimersByTimeAsync(1000);
      expect(mark.copied).toBe('bridge');
      await vi.advanceTimersByTimeAsync(500);
      expect(mark.copied).toBeNull();
      expect(marks).toEqual(['bridge', null, 'bridge', 'ollama', 'bridge', null]);
      expect(writes).toEqual(['u1', 'u1', 'u1', 'u2', 'u1']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('copies nothing for "—" or an empty address, and ignores clipboard failures', async () => {
    const onChange = vi.fn();
    const writeText = vi.fn(async () => Promise.reject(new Error('denied')));
    const mark = createCopyMark({ onChange, writeText });
    await mark.copy('ollama', '—');
    await mark.copy('ollama', '');
    expect(writeText).not.toHaveBeenCalled();
    await mark.copy('ollama', 'u');
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('window size saving', () => {
  it('saves once, 800 ms after the last of three resizes, in logical pixels', async () => {
    vi.useFakeTimers();
    try {
      const calls = /** @type {any[]} */ ([]);
      const answers = /** @type {Record<string, unknown>} */ ({
        'plugin:window|inner_size': { width: 2047, height: 1400 },
        'plugin:window|scale_factor': 2,
        'plugin:window|is_maximized': false
      });
      const invoke = async (/** @type {string} */ command, /** @type {any} */ args) => {
        calls.push([command, args]);
        return answers[command] ?? null;
      };
      const saver = createWindowSizeSaver({ invoke });
      saver.onResize();
      await vi.advanceTimersByTimeAsync(300);
      saver.onResize();
      await vi.advanceTimersByTimeAsync(300);
      saver.onResize();
      await vi.advanceTimersByTimeAsync(799);
      expect(calls).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls.filter(([c]) => c === 'save_window_size')).toEqual([
        ['save_window_size', { width: 1023.5, height: 700, maximized: false }]
      ]);
      saver.onResize();
      saver.destroy();
      await vi.advanceTimersByTimeAsync(1000);
      expect(calls.filter(([c]) => c === 'save_window_size')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('shell actions', () => {
  const busy = { activity: { any_processing: true } };
  const confirming = { exit: { confirm_if_busy: true } };

  it.each([
    ['a refused confirmation', false, confirming, busy, false, 'ok', ['confirm sure?'], 'cancelled'],
    ['the shell', false, confirming, busy, true, 'ok', ['confirm sure?', 'exit_app'], 'exited'],
    ['an idle page asks nothing', false, confirming, {}, true, 'ok', ['exit_app'], 'exited'],
    ['a shell whose exit fails', false, {}, busy, true, 'no-bridge', ['exit_app', 'unloadAll', 'unloaded', 'close'], 'closed'],
    ['a failing unload', false, {}, {}, true, 'unload-fails', ['exit_app', 'unloadAll', 'failed 502'], 'failed'],
    ['a browser, idle', true, {}, {}, true, 'no-bridge', ['confirm unload all?', 'unloadAll', 'unloaded', 'close'], 'closed'],
    ['a browser, busy', true, confirming, busy, true, 'no-bridge', ['confirm unload all?', 'unloadAll', 'unloaded', 'close'], 'closed'],
    ['a browser, refused', true, {}, {}, false, 'no-bridge', ['confirm unload all?'], 'cancelled'],
    ['a browser, failing unload', true, {}, {}, true, 'unload-fails', ['confirm unload all?', 'unloadAll', 'failed 502'], 'failed']
  ])('exit with %s', async (_name, browser, settings, status, answer, mode, expectedCalls, outcome) => {
    const calls = /** @type {string[]} */ ([]);
    const result = await runExit({
      browser,
      settings,
      status,
      questions: { busy: 'sure?', unload: 'unload all?' },
      confirm: (text) => (calls.push(`confirm ${text}`), answer),
      invoke: async (c) => {
        calls.push(c);
        if (mode !== 'ok') throw new Error('Page bridge unavailable');
      },
      unloadAll: async () => {
        calls.push('unloadAll');
        if (mode === 'unload-fails') throw new Error('502');
      },
      closeWindow: () => calls.push('close'),
      notify: { unloaded: () => calls.push('unloaded'), failed: (m) => calls.push(`failed ${m}`) }
    });
    expect(calls).toEqual(expectedCalls);
    expect(result).toBe(outcome);
  });

  it('opens the page origin in a new tab when the shell cannot', async () => {
    const opened = /** @type {string[]} */ ([]);
    await openElsewhere('open_in_app', async () => Promise.reject(new Error('no')), (u) => opened.push(u), 'http://h:1');
    await openElsewhere('open_in_browser', async () => null, (u) => opened.push(u), 'http://h:1');
    expect(opened).toEqual(['http://h:1']);
  });

  it('saves the theme onto the server\'s current record', async () => {
    const server = { theme: 'dark', window_width: 1234, launch: { last: 'browser' } };
    const saveSettings = vi.fn(async (/** @type {any} */ r) => ({ ...r, saved: true }));
    const saved = await saveTheme('light', { settings: async () => server, saveSettings });
    expect(saveSettings).toHaveBeenCalledWith({ theme: 'light', window_width: 1234, launch: { last: 'browser' } });
    expect(saved.saved).toBe(true);
  });
});
