import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$lib/api.js', async (importOriginal) => ({
  ...(await importOriginal()),
  loadModel: vi.fn(),
  unloadModel: vi.fn(),
  forceStopModel: vi.fn(),
  settings: vi.fn(),
  saveSettings: vi.fn(),
  status: vi.fn(async () => ({ models: [] }))
}));
vi.mock('$lib/bridge.js', async (importOriginal) => ({
  ...(await importOriginal()),
  invoke: vi.fn(async () => null)
}));

const api = await import('$lib/api.js');
const bridge = await import('$lib/bridge.js');
const { modelOpsStore, settingsStore } = await import('$lib/stores.js');
const { toastStore } = await import('$lib/toasts.js');
const { loadErrorDialogStore } = await import('$lib/loadError.js');
const { reloadModel, toggleLoad } = await import('$lib/models/operations.js');
const { forceStopFlow, reloadFlow, toggleFlow } = await import('$lib/models/flows.js');
const { saveModelOverride } = await import('$lib/models/saveOverride.js');
const { defaultLoadSettings } = await import('$lib/models/loadSettings.js');

/** A promise with its resolve and reject at hand. */
function deferred() {
  /** @type {(v?: any) => void} */ let resolve = () => {};
  /** @type {(e: any) => void} */ let reject = () => {};
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settings = defaultLoadSettings(null);
const a = { id: 'ollama:a', name: 'a', provider: 'ollama', loaded: false, instance_id: null };
const b = { id: 'lmstudio:b', name: 'b', provider: 'lmstudio', loaded: true, instance_id: 'i-1' };

beforeEach(() => {
  vi.clearAllMocks();
  modelOpsStore.set(null);
  settingsStore.set(null);
  toastStore.set([]);
  loadErrorDialogStore.set({ open: false, detail: '' });
});

describe('load operations and the in-flight record', () => {
  it('records a load, hands its reply over and clears the record', async () => {
    const load = deferred();
    vi.mocked(api.loadModel).mockReturnValue(load.promise);
    const onResult = vi.fn();
    const running = toggleLoad(a, settings, onResult);
    expect(get(modelOpsStore)).toMatchObject({ modelId: 'ollama:a', op: 'load' });
    expect(vi.mocked(api.loadModel).mock.calls[0][0]).toMatchObject({ provider: 'ollama', model: 'a' });
    load.resolve({ ok: true });
    await running;
    expect(onResult).toHaveBeenCalledWith({ ok: true });
    expect(get(modelOpsStore)).toBeNull();
    expect(api.status).toHaveBeenCalled();
  });

  it('keeps a newer record when an older operation ends, and lets failures through', async () => {
    const load = deferred();
    vi.mocked(api.loadModel).mockReturnValue(load.promise);
    vi.mocked(api.unloadModel).mockReturnValue(new Promise(() => {}));
    const first = toggleLoad(a, settings);
    void toggleLoad(b, settings);
    expect(get(modelOpsStore)).toMatchObject({ modelId: 'lmstudio:b', op: 'unload' });
    expect(vi.mocked(api.unloadModel).mock.calls[0][0]).toEqual({
      provider: 'lmstudio',
      model: 'b',
      instance_id: 'i-1'
    });
    load.reject(new Error('no memory'));
    await expect(first).rejects.toThrow('no memory');
    expect(get(modelOpsStore)).toMatchObject({ modelId: 'lmstudio:b' });
  });

  it('reloads by unloading first; a failed unload sends no load', async () => {
    vi.mocked(api.unloadModel).mockRejectedValueOnce(new Error('busy'));
    await expect(reloadModel(b, settings)).rejects.toThrow('busy');
    expect(api.loadModel).not.toHaveBeenCalled();
    expect(get(modelOpsStore)).toBeNull();

    const order = /** @type {string[]} */ ([]);
    vi.mocked(api.unloadModel).mockImplementation(async () => {
      order.push(`unload ${get(modelOpsStore)?.op}`);
      return { ok: true };
    });
    vi.mocked(api.loadModel).mockImplementation(async (body) => {
      order.push(`load ${get(modelOpsStore)?.op} ${body.context_length}`);
      return {};
    });
    await reloadModel(b, { ...settings, context_length: 4096 });
    expect(order).toEqual(['unload unload', 'load load 4096']);
    expect(get(modelOpsStore)).toBeNull();
  });
});

describe('a load cancelled by a force-stop', () => {
  /** @param {string} locale */
  const hooksFor = (locale) => ({ locale, setAlert: vi.fn(), onLoadResult: vi.fn() });
  const outcomes = /** @type {const} */ ([
    ['reply', (/** @type {ReturnType<typeof deferred>} */ d) => d.resolve({ instance_id: 'a:2' })],
    ['failure', (/** @type {ReturnType<typeof deferred>} */ d) => d.reject(new Error('Model unloaded while loading'))]
  ]);
  const flows = /** @type {const} */ ([
    ['the toggle', toggleFlow],
    ['the reload', reloadFlow]
  ]);
  for (const [outcome, settle] of outcomes) {
    for (const [name, flow] of flows) {
      it(`${name}: the load's ${outcome} after the force-stop shows nothing`, async () => {
        const load = deferred();
        vi.mocked(api.loadModel).mockReturnValue(load.promise);
        vi.mocked(api.forceStopModel).mockResolvedValue({ aborted: 0, ok: true });
        const hooks = hooksFor('en');
        const running = flow(a, settings, hooks);
        expect(get(modelOpsStore)).toMatchObject({ modelId: 'ollama:a', op: 'load' });
        await forceStopFlow(a, 'en');
        expect(api.forceStopModel).toHaveBeenCalledWith({ provider: 'ollama', model: 'a', instance_id: null });
        expect(get(modelOpsStore)).toBeNull();

        settle(load);
        await running;
        expect(hooks.onLoadResult).not.toHaveBeenCalled();
        expect(hooks.setAlert.mock.calls).toEqual([['']]);
        expect(get(loadErrorDialogStore).open).toBe(false);
        expect(get(toastStore)).toEqual([]);
      });
    }
  }

  it('a refused force-stop cancels nothing, and a later load of the model is its own', async () => {
    const first = deferred();
    vi.mocked(api.loadModel).mockReturnValue(first.promise);
    vi.mocked(api.forceStopModel).mockRejectedValue(new Error('server gone'));
    const hooks = hooksFor('en');
    const running = toggleFlow(a, settings, hooks);
    await forceStopFlow(a, 'en');
    first.reject(new Error('no memory'));
    await running;
    expect(hooks.setAlert).toHaveBeenLastCalledWith('no memory');
    expect(get(loadErrorDialogStore).open).toBe(true);

    // Cancelled, then loaded again: the second load's reply counts.
    const cancelled = deferred();
    const again = deferred();
    vi.mocked(api.loadModel).mockReturnValueOnce(cancelled.promise).mockReturnValueOnce(again.promise);
    vi.mocked(api.forceStopModel).mockResolvedValue({ aborted: 0, ok: true });
    const hooks2 = hooksFor('en');
    const one = toggleFlow(a, settings, hooks2);
    await forceStopFlow(a, 'en');
    const two = toggleFlow(a, settings, hooks2);
    cancelled.resolve({ n: 1 });
    again.resolve({ n: 2 });
    await Promise.all([one, two]);
    expect(hooks2.onLoadResult.mock.calls).toEqual([['ollama:a', JSON.stringify({ n: 2 }, null, 2)]]);
  });
});

describe('saving a model override', () => {
  it("writes over the server's current record and keeps the server's reply", async () => {
    const current = { locale: 'en', model_overrides: { 'ollama:x': { context_length: 1 } }, theme: 'dark' };
    const reply = { ...current, saved: true };
    vi.mocked(api.settings).mockResolvedValue(current);
    vi.mocked(api.saveSettings).mockResolvedValue(reply);
    vi.mocked(bridge.invoke).mockRejectedValue(new Error('Page bridge unavailable'));
    const ok = await saveModelOverride('ollama:a', { ...settings, extra: 1 }, 'en');
    expect(ok).toBe(true);
    const sent = vi.mocked(api.saveSettings).mock.calls[0][0];
    expect(sent.theme).toBe('dark');
    expect(sent.model_overrides['ollama:x']).toEqual({ context_length: 1 });
    expect(Object.keys(sent.model_overrides['ollama:a'])).toEqual([
      'context_length',
      'temperature',
      'top_p',
      'repeat_penalty',
      'num_gpu',
      'gpu_offload',
      'use_ttl',
      'ttl_seconds',
      'keep_alive_seconds',
      'flash_attention',
      'offload_kv_cache_to_gpu'
    ]);
    expect(get(settingsStore)).toBe(reply);
    expect(bridge.invoke).toHaveBeenCalledWith('save_app_settings', { settings: reply });
    expect(get(toastStore).map((t) => [t.kind, t.message])).toEqual([['success', 'Model settings saved']]);
  });

  it('leaves the settings store alone when the save fails', async () => {
    vi.mocked(api.settings).mockResolvedValue({ model_overrides: {} });
    vi.mocked(api.saveSettings).mockRejectedValue(new Error('disk full'));
    expect(await saveModelOverride('ollama:a', settings, 'en')).toBe(false);
    expect(get(settingsStore)).toBeNull();
    expect(get(toastStore).map((t) => [t.kind, t.message])).toEqual([['error', 'disk full']]);
  });
});
