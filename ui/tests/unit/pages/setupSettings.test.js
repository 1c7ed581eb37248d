import { describe, expect, it, vi } from 'vitest';
import { launchFlags, launchModeOf, writeLaunchMode } from '$lib/settings/launchMode.js';
import { numbersValid, settingsSaveRecord } from '$lib/settings/settingsPage.js';
import { applyDiscovery, awaitServer, finishSetup, openingRecord, providerBadge } from '$lib/setup/setup.js';

describe('launch mode', () => {
  it.each([
    ['app', { open_app: true, open_browser: false }],
    ['browser', { open_app: false, open_browser: true }],
    ['both', { open_app: true, open_browser: true }],
    ['tray', { open_app: false, open_browser: false }]
  ])('%s ⇄ %o', (mode, flags) => {
    expect(launchFlags(mode)).toEqual(flags);
    expect(launchModeOf(flags)).toBe(mode);
    const record = { launch: { open_app: !flags.open_app, open_browser: !flags.open_browser, remember_last: false } };
    writeLaunchMode(record, mode);
    expect(record.launch).toEqual({ ...flags, remember_last: false });
  });
});

describe('setup', () => {
  it('awaitServer: 20 attempts 250 ms apart, then goes on without an error', async () => {
    const waits = /** @type {number[]} */ ([]);
    const health = vi.fn().mockRejectedValue(new Error('down'));
    expect(await awaitServer(health, { wait: async (ms) => waits.push(ms) })).toBe(false);
    expect(health).toHaveBeenCalledTimes(20);
    expect(waits).toEqual(Array(19).fill(250));
    const third = vi.fn().mockRejectedValueOnce(1).mockRejectedValueOnce(2).mockResolvedValue({ ok: true });
    expect(await awaitServer(third, { wait: async () => {} })).toBe(true);
    expect(third).toHaveBeenCalledTimes(3);
  });

  it('opens with the server’s record over the starting one, setup not complete', () => {
    const record = openingRecord({ setup_complete: true, custom_providers: [{ id: 'a' }], api_token: 'tok', locale: 'tr' });
    expect(record).toMatchObject({ setup_complete: false, custom_providers: [{ id: 'a' }], api_token: 'tok', locale: 'tr', server_port: 8787, lmstudio_token: '' });
  });

  it.each([
    ['found elsewhere replaces the URL', { found: true, url: 'http://10.1.1.1:11434', version: '0.5' }, 'http://10.1.1.1:11434'],
    ['found with an empty url keeps it', { found: true, url: '', version: null }, 'http://typed:1'],
    ['not found keeps it', { found: false, url: 'http://x', version: null }, 'http://typed:1']
  ])('discovery: %s', (_name, ollama, expected) => {
    const record = { ollama_url: 'http://typed:1', lmstudio_url: 'http://lm:2' };
    applyDiscovery(record, { ollama, lmstudio: { found: false, url: null } });
    expect(record).toEqual({ ollama_url: expected, lmstudio_url: 'http://lm:2' });
  });

  it('badges: scanning only until a first answer; a later scan keeps the last answer', () => {
    expect(providerBadge(true, null, 'ollama')).toBe('scanning');
    expect(providerBadge(false, null, 'ollama')).toBe('missing');
    const result = { ollama: { found: true }, lmstudio: { found: false } };
    expect(providerBadge(true, result, 'ollama')).toBe('found');
    expect(providerBadge(true, result, 'lmstudio')).toBe('missing');
  });

  it('finish: trusts the certificate once when TLS is on; shell and network failures do not stop it', async () => {
    const calls = /** @type {string[]} */ ([]);
    const deps = {
      completeSetup: async (/** @type {any} */ r) => ({ ...r, setup_complete: true }),
      network: async () => {
        throw new Error('no network');
      },
      invoke: async (/** @type {string} */ command) => {
        calls.push(command);
        throw new Error(`${command} failed`);
      }
    };
    const done = await finishSetup({ tls_enabled: true }, deps);
    expect(done).toEqual({ record: { tls_enabled: true, setup_complete: true }, network: null, trusted: false, trustFailed: true });
    expect(calls).toEqual(['save_app_settings', 'trust_local_certificate']);
    calls.length = 0;
    expect((await finishSetup({ tls_enabled: false }, deps)).trustFailed).toBe(false);
    expect(calls).toEqual(['save_app_settings']);
  });
});

describe('settings save record', () => {
  it('lays the edited fields over the server’s record and keeps the rest', () => {
    const server = {
      window_width: 900,
      ollama_url: 'http://server',
      theme: 'light',
      launch: { open_app: true, open_browser: false, remember_last: true },
      model_defaults: { context_length: 8192, gpu_offload: 'max' },
      api_token: 'server-token'
    };
    const working = {
      window_width: 1600,
      ollama_url: 'http://stale',
      theme: 'dark',
      launch: { open_app: false, open_browser: true, remember_last: false },
      model_defaults: { context_length: 4096, gpu_offload: 'off' },
      api_token: 'stale-token'
    };
    expect(settingsSaveRecord(server, working)).toEqual({
      window_width: 900,
      ollama_url: 'http://server',
      theme: 'dark',
      launch: { open_app: false, open_browser: true, remember_last: false },
      model_defaults: { context_length: 4096, gpu_offload: 'off' },
      api_token: 'server-token'
    });
  });

  it.each([
    [{ context_length: 8192, temperature: 0.7, ttl_seconds: 0, keep_alive_seconds: -1 }, true],
    [{ context_length: null, temperature: 0.7, ttl_seconds: 0, keep_alive_seconds: 1 }, false],
    [{ context_length: 8192, temperature: NaN, ttl_seconds: 0, keep_alive_seconds: 1 }, false],
    [{ context_length: 8192, temperature: 0.7, ttl_seconds: 0 }, false]
  ])('numbers valid: %o → %s', (defaults, valid) => {
    expect(numbersValid({ model_defaults: defaults })).toBe(valid);
  });
});
