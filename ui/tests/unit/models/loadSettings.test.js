import { describe, expect, it } from 'vitest';
import {
  appliedContextLength,
  baseLoadSettings,
  buildLoadRequest,
  collectLoadSettingEntries,
  contextMismatch,
  defaultLoadSettings,
  effectiveLoadSettings,
  gpuOffloadFromPercent,
  gpuOffloadPercent,
  hasModelOverride,
  keepingEdits,
  parallelSlots,
  settingsFromCapabilities
} from '$lib/models/loadSettings.js';

const settings = (extra = {}) => ({
  model_defaults: {
    context_length: 16384,
    temperature: 0.6,
    gpu_offload: 'max',
    ttl_seconds: 600,
    keep_alive_seconds: 0,
    flash_attention: true
  },
  model_overrides: {},
  ...extra
});

describe('where load settings come from', () => {
  it('falls back to fixed defaults without settings and keeps a zero keep-alive', () => {
    expect(defaultLoadSettings(null)).toEqual({
      context_length: 8192,
      temperature: 0.7,
      top_p: 0.9,
      repeat_penalty: 1.1,
      num_gpu: null,
      gpu_offload: 'max',
      use_ttl: true,
      ttl_seconds: 3600,
      keep_alive_seconds: 300,
      flash_attention: false,
      offload_kv_cache_to_gpu: true
    });
    const d = defaultLoadSettings(settings());
    expect([d.context_length, d.keep_alive_seconds, d.flash_attention]).toEqual([16384, 0, true]);
  });

  it('reads the load configuration, later keys winning, but never its context', () => {
    const model = {
      id: 'lmstudio:m',
      load_config: {
        context_length: 4096,
        temperature: '0.2',
        top_p: 0.5,
        num_gpu: 12,
        ttl: 10,
        ttl_seconds: 20,
        keep_alive: 30,
        flash_attention: 'yes',
        offload_kv_cache_to_gpu: false,
        gpu: 0
      }
    };
    const s = baseLoadSettings(model, settings());
    expect(s).toMatchObject({
      context_length: 16384,
      temperature: 0.6,
      top_p: 0.5,
      num_gpu: 12,
      ttl_seconds: 20,
      keep_alive_seconds: 30,
      flash_attention: true,
      offload_kv_cache_to_gpu: false,
      gpu_offload: 'off'
    });
    expect(baseLoadSettings({ load_config: { gpu: 0.25 } }, null).gpu_offload).toBe('0.25');
    expect(baseLoadSettings({ load_config: { gpu: 'max' } }, null).gpu_offload).toBe('max');
  });

  it('lets a saved override replace everything', () => {
    const s = settings({ model_overrides: { 'ollama:m': { context_length: 2048, num_gpu: null } } });
    expect(hasModelOverride(s, 'ollama:m')).toBe(true);
    expect(hasModelOverride(s, 'ollama:x')).toBe(false);
    const base = baseLoadSettings({ id: 'ollama:m', load_config: { num_gpu: 4 } }, s);
    expect(base.context_length).toBe(2048);
    expect(base.num_gpu).toBeNull();
  });

  it('keeps the base context when the pending one is only the running context', () => {
    const loaded = { id: 'ollama:m', loaded: true, context_length: 4096 };
    const s = settings();
    expect(effectiveLoadSettings(loaded, s, null).context_length).toBe(16384);
    const reported = { ...defaultLoadSettings(s), context_length: 4096, temperature: 0.3 };
    const eff = effectiveLoadSettings(loaded, s, reported);
    expect([eff.context_length, eff.temperature]).toEqual([16384, 0.3]);
    const chosen = { ...reported, context_length: 2048 };
    expect(effectiveLoadSettings(loaded, s, chosen).context_length).toBe(2048);
  });

  it.each([
    [{ context_length: 8192, load_config: { num_ctx: 1 } }, 8192],
    [{ context_length: null, load_config: { num_ctx: 2048, contextLength: 1 } }, 2048],
    [{ load_config: { contextLength: 1024 } }, 1024],
    [{ load_config: 'text' }, null],
    [{}, null]
  ])('applied context of %o', (model, expected) => {
    expect(appliedContextLength(model)).toBe(expected);
  });

  it('sees a mismatch only on a loaded model with a known context', () => {
    const s = { context_length: 4096 };
    expect(contextMismatch({ loaded: true, context_length: 8192 }, s)).toBe(true);
    expect(contextMismatch({ loaded: true, context_length: 4096 }, s)).toBe(false);
    expect(contextMismatch({ loaded: false, context_length: 8192 }, s)).toBe(false);
    expect(contextMismatch({ loaded: true }, s)).toBe(false);
  });
});

describe('load request bodies', () => {
  /** @type {import('$lib/models/loadSettings.js').LoadSettings} */
  const s = { ...defaultLoadSettings(null), num_gpu: null, use_ttl: false };

  it.each([
    [
      'ollama',
      ['provider', 'model', 'context_length', 'temperature', 'top_p', 'repeat_penalty', 'keep_alive_seconds']
    ],
    [
      'lmstudio',
      ['provider', 'model', 'context_length', 'gpu_offload', 'flash_attention', 'use_ttl', 'offload_kv_cache_to_gpu']
    ],
    [
      'lab',
      [
        'provider',
        'model',
        'context_length',
        'temperature',
        'top_p',
        'repeat_penalty',
        'keep_alive_seconds',
        'gpu_offload',
        'flash_attention',
        'use_ttl',
        'offload_kv_cache_to_gpu'
      ]
    ]
  ])('%s without num_gpu and TTL', (provider, keys) => {
    const body = buildLoadRequest({ provider, name: 'x:1' }, s);
    expect(Object.keys(body)).toEqual(keys);
    expect(body.model).toBe('x:1');
  });

  it('carries num_gpu and the TTL when set, in their places', () => {
    const body = buildLoadRequest({ provider: 'lab', name: 'n' }, { ...s, num_gpu: 0, use_ttl: true });
    expect(Object.keys(body)).toEqual([
      'provider',
      'model',
      'context_length',
      'temperature',
      'top_p',
      'repeat_penalty',
      'num_gpu',
      'keep_alive_seconds',
      'gpu_offload',
      'flash_attention',
      'use_ttl',
      'ttl_seconds',
      'offload_kv_cache_to_gpu'
    ]);
    expect(body.num_gpu).toBe(0);
  });
});

describe('reported capabilities and the LM Studio controls', () => {
  it('copies reported options rounded to six significant digits', () => {
    const current = defaultLoadSettings(null);
    const { settings: next, copied } = settingsFromCapabilities(current, {
      num_ctx: 4096,
      context_length: 1,
      temperature: 0.699999988,
      keep_alive: 120,
      num_gpu: -1,
      flash_attention: true,
      gpu: '0',
      unrelated: 5
    });
    expect(copied).toBe(true);
    expect(next).toMatchObject({
      context_length: 4096,
      temperature: 0.7,
      keep_alive_seconds: 120,
      num_gpu: null,
      flash_attention: true,
      gpu_offload: 'off'
    });
    expect(current.context_length).toBe(8192);
    expect(settingsFromCapabilities(current, { other: 1 }).copied).toBe(false);
    expect(settingsFromCapabilities(current, null).copied).toBe(false);
  });

  it('a reply asked for with older settings keeps what was changed since, and nothing else', () => {
    const asked = defaultLoadSettings(null);
    const { settings: reply } = settingsFromCapabilities(asked, { num_ctx: 16384, temperature: 0.2, top_p: 0.5 });
    const now = { ...asked, context_length: 4096, top_p: 0.9 };
    // top_p was set back to the value it was asked with: the reply's value goes in.
    expect(keepingEdits(reply, asked, now)).toEqual({ ...reply, context_length: 4096 });
    expect(keepingEdits(reply, asked, asked)).toEqual(reply);
    expect(reply.context_length).toBe(16384);
  });

  it.each([
    ['0.5', 50],
    ['max', 100],
    ['off', 0],
    ['0.456', 46],
    ['', 100],
    ['lots', 100]
  ])('GPU offload %s is %i %%', (text, percent) => {
    expect(gpuOffloadPercent(text)).toBe(percent);
  });

  it.each([
    [100, 'max'],
    [120, 'max'],
    [0, 'off'],
    [-5, 'off'],
    [45, '0.45'],
    [5, '0.05'],
    [Number.NaN, 'off']
  ])('GPU offload percent %s is stored as %s', (percent, text) => {
    expect(gpuOffloadFromPercent(percent)).toBe(text);
  });

  it('finds parallel slots in the load configuration before the options', () => {
    expect(parallelSlots({ load_config: { slots: 4 } }, { options: { parallel_slots: 2 } })).toBe(4);
    expect(parallelSlots({ load_config: { slots: '4' } }, { options: { n_slots: 2 } })).toBe(2);
    expect(parallelSlots({}, null)).toBeNull();
  });
});

describe('load-setting rows', () => {
  it('takes the first usable value per key and lets later objects fill nested keys', () => {
    const rows = collectLoadSettingEntries(
      { a: 1, b: null, c: '', d: { x: 1 }, e: [1, 'two', true], f: false },
      undefined,
      { a: 2, b: 'bee', c: 'sea', d: 'dee', g: 1.5 }
    );
    expect(rows).toEqual([
      { key: 'a', value: '1' },
      { key: 'e', value: '1, two, true' },
      { key: 'f', value: 'false' },
      { key: 'b', value: 'bee' },
      { key: 'c', value: 'sea' },
      { key: 'd', value: 'dee' },
      { key: 'g', value: '1.5' }
    ]);
  });
});
