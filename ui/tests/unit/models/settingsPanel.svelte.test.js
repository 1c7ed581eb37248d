import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$lib/api.js', async (importOriginal) => ({
  ...(await importOriginal()),
  modelCapabilities: vi.fn(),
  modelDetails: vi.fn()
}));

const api = await import('$lib/api.js');
const { default: ModelSettingsPanel } = await import('$lib/models/components/ModelSettingsPanel.svelte');
const { defaultLoadSettings, effectiveLoadSettings } = await import('$lib/models/loadSettings.js');

const ollamaModel = { id: 'ollama:m:1b', name: 'm:1b', provider: 'ollama', loaded: false, load_config: null };
const lmModel = { id: 'lmstudio:m', name: 'm', provider: 'lmstudio', loaded: false, load_config: null };

/** @type {Record<string, any> | null} */
let component = null;
const settle = () => new Promise((r) => setTimeout(r, 0));

/**
 * Mounts the panel the way a page hosts it: pending edits kept outside and fed back in.
 * @param {any} model @param {any} settings
 */
function host(model, settings, extra = {}) {
  /** @type {any} */
  let pending = null;
  const changes = /** @type {any[]} */ ([]);
  const props = $state({
    model,
    settings,
    loadSettings: effectiveLoadSettings(model, settings, null),
    onSettingsChange: (/** @type {any} */ s) => {
      changes.push(s);
      pending = s;
      props.loadSettings = effectiveLoadSettings(props.model, settings, pending);
    },
    onToggleLoad: () => {},
    onClose: () => {},
    ...extra
  });
  component = mount(ModelSettingsPanel, { target: document.body, props });
  flushSync();
  return { props, changes };
}

beforeEach(() => {
  vi.clearAllMocks();
  vi.mocked(api.modelDetails).mockReturnValue(new Promise(() => {}));
});
afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.innerHTML = '';
});

describe('reported capabilities', () => {
  it('become the pending settings, rounded, when no override is saved', async () => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({
      features: ['tools'],
      options: { num_ctx: 4096, temperature: 0.699999988 },
      metadata: {}
    });
    const { changes } = host(ollamaModel, { model_overrides: {} });
    await settle();
    flushSync();
    expect(api.modelCapabilities).toHaveBeenCalledWith('ollama', 'm:1b');
    expect(changes).toHaveLength(1);
    expect(changes[0]).toMatchObject({ context_length: 4096, temperature: 0.7 });
    expect(document.querySelector('[data-testid="context-next"]')?.textContent).toBe('4,096');
  });

  it('leave a saved override alone', async () => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: { num_ctx: 4096 }, features: [], metadata: {} });
    const override = { ...defaultLoadSettings(null), context_length: 2048 };
    const { changes } = host(ollamaModel, { model_overrides: { 'ollama:m:1b': override } });
    await settle();
    flushSync();
    expect(changes).toEqual([]);
    expect(document.querySelector('[data-testid="context-next"]')?.textContent).toBe('2,048');
  });

  it('are dropped when they arrive for a model no longer shown, and a failure shows as a hint', async () => {
    /** @type {(v: any) => void} */
    let answerFirst = () => {};
    vi.mocked(api.modelCapabilities)
      .mockReturnValueOnce(new Promise((r) => (answerFirst = r)))
      .mockRejectedValueOnce(new Error('Capabilities not supported'));
    const { props, changes } = host(ollamaModel, {});
    props.model = { ...ollamaModel, id: 'ollama:other', name: 'other' };
    flushSync();
    answerFirst({ options: { num_ctx: 1024 } });
    await settle();
    flushSync();
    expect(changes).toEqual([]);
    expect(document.body.textContent).toContain('Capabilities not supported');
  });
});

describe('LM Studio GPU offload', () => {
  it('shows "0.5" as 50 % and stores max, off and two decimals', async () => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    const { props, changes } = host(lmModel, null);
    props.loadSettings = { ...props.loadSettings, gpu_offload: '0.5' };
    flushSync();
    const box = /** @type {HTMLInputElement} */ (document.querySelector('[data-testid="gpu-offload-percent"]'));
    expect(box.value).toBe('50');
    const stored = [100, 0, 45].map((p) => {
      box.value = String(p);
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return changes.at(-1).gpu_offload;
    });
    expect(stored).toEqual(['max', 'off', '0.45']);
  });
});

describe('registry details in the Info tab', () => {
  it.each([
    ['https://ollama.example/library/m', true],
    ['javascript:alert(1)', false]
  ])('links the source %s only when it is http(s)', async (url, linked) => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    vi.mocked(api.modelDetails).mockResolvedValue({ url, license: 'MIT', model_card: ' card text ' });
    host(ollamaModel, null);
    const infoTab = /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent === 'Info'));
    infoTab.click();
    await settle();
    flushSync();
    expect(api.modelDetails).toHaveBeenCalledWith({ source: 'ollama', id: 'm' });
    const link = document.querySelector('a.view-source');
    if (linked) {
      expect(link?.getAttribute('href')).toBe(url);
      expect(link?.getAttribute('target')).toBe('_blank');
      expect(link?.getAttribute('rel')).toContain('noreferrer');
    } else {
      expect(link).toBeNull();
      expect(document.querySelector('.view-source')?.textContent).toContain(url);
    }
    expect(document.querySelector('.model-card-text')?.textContent).toBe('card text');
    expect(document.body.textContent).toContain('MIT');
  });
});

const tabNamed = (/** @type {string} */ name) =>
  /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent === name));

describe('what the panel shows', () => {
  it('writes 32-bit values reported by the provider in their shortest form', async () => {
    const f32 = Math.fround;
    vi.mocked(api.modelCapabilities).mockResolvedValue({
      options: { min_p: f32(0.05) },
      features: [],
      metadata: { model_info: { 'llama.attention.layer_norm_rms_epsilon': f32(1e-5) } }
    });
    const loaded = {
      ...ollamaModel,
      loaded: true,
      load_config: { repeat_penalty: f32(1.1), top_p: f32(0.9), temperature: 0.7 }
    };
    host(loaded, null);
    await settle();
    flushSync();
    const rows = Object.fromEntries(
      [...document.querySelectorAll('.kv dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent])
    );
    expect(rows).toMatchObject({ repeat_penalty: '1.1', top_p: '0.9', temperature: '0.7', min_p: '0.05' });
    const box = (/** @type {string} */ id) =>
      /** @type {HTMLInputElement} */ (document.querySelector(`[data-testid="${id}"]`)).value;
    expect([box('repeat-penalty'), box('top-p'), box('temperature')]).toEqual(['1.1', '0.9', '0.7']);
    tabNamed('Info').click();
    flushSync();
    const blocks = [...document.querySelectorAll('details.block pre')].map((el) => el.textContent).join('\n');
    expect(blocks).toContain('"repeat_penalty": 1.1,');
    expect(blocks).toContain('"llama.attention.layer_norm_rms_epsilon": 0.00001');
    expect(blocks).not.toMatch(/\d{9}/);
  });

  it.each([
    ['with a reload offer, beside its button', true],
    ['without one, under the context control', false]
  ])('says once that settings apply after a reload: %s', async (_name, offered) => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    const running = { ...ollamaModel, loaded: true, context_length: 8192 };
    const { props } = host(running, null, offered ? { onReload: () => {} } : {});
    props.loadSettings = { ...props.loadSettings, context_length: 4096 };
    flushSync();
    const hints = [...document.querySelectorAll('.hint')].filter((el) => el.textContent === 'Context and load settings apply only after reload.');
    expect(hints).toHaveLength(1);
    expect(hints[0].closest('.panel-foot') !== null).toBe(offered);
    expect(document.body.textContent?.includes('Reload to apply')).toBe(offered);
  });

  it('closes with a button of its own, not the log panel\'s "Collapse"', async () => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    const onClose = vi.fn();
    host(ollamaModel, null, { onClose });
    const close = /** @type {HTMLButtonElement} */ (document.querySelector('.panel-close'));
    expect(close.title).toBe('Close');
    close.click();
    expect(onClose).toHaveBeenCalledOnce();
  });

  it.each([
    [
      'an unreachable registry',
      'error sending request for url (https://hub.example/api/models/m): could not connect: Connection refused',
      'Could not connect: Connection refused'
    ],
    ['a JSON answer', 'HuggingFace details failed: 401 Unauthorized {"error":"Invalid credentials"}', 'Invalid credentials']
  ])('shows the cleaned text of %s in the Info tab and the Load tab', async (_name, failure, shown) => {
    vi.mocked(api.modelCapabilities).mockRejectedValue(new Error(failure));
    vi.mocked(api.modelDetails).mockRejectedValue(new Error(failure));
    host(ollamaModel, null);
    await settle();
    flushSync();
    const errorHint = () => document.querySelector('.panel-body .hint.error')?.textContent;
    expect(errorHint()).toBe(shown);
    tabNamed('Info').click();
    flushSync();
    expect(errorHint()).toBe(shown);
  });
});

describe('the Info and Load tabs', () => {
  const tabs = () => /** @type {HTMLButtonElement[]} */ ([...document.querySelectorAll('[role="tab"]')]);
  const selected = () => tabs().find((b) => b.getAttribute('aria-selected') === 'true');

  it('control the panel body, which is labelled by the selected tab', () => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    host(ollamaModel, null);
    const body = /** @type {HTMLElement} */ (document.querySelector('[role="tabpanel"]'));
    expect(tabs().map((b) => b.getAttribute('aria-controls'))).toEqual([body.id, body.id]);
    expect(body.getAttribute('aria-labelledby')).toBe(selected()?.id);
    expect(selected()?.textContent).toBe('Load');
    // Only the selected tab is a Tab stop; the arrows reach the other.
    expect(tabs().map((b) => b.tabIndex)).toEqual([-1, 0]);
  });

  it.each([
    ['ArrowRight', 'Info'],
    ['ArrowLeft', 'Info'],
    ['Home', 'Info'],
    ['End', 'Load'],
    ['ArrowDown', 'Load']
  ])('%s on the Load tab selects and focuses %s', (key, expected) => {
    vi.mocked(api.modelCapabilities).mockResolvedValue({ options: {}, features: [], metadata: {} });
    host(ollamaModel, null);
    const load = /** @type {HTMLButtonElement} */ (selected());
    load.focus();
    load.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    flushSync();
    expect(selected()?.textContent).toBe(expected);
    expect(document.activeElement).toBe(selected());
    expect(document.querySelector('[role="tabpanel"]')?.getAttribute('aria-labelledby')).toBe(selected()?.id);
    // The Info tab's body shows its metadata section; the Load tab's its context box.
    expect(document.querySelector('[data-testid="context-length"]') !== null).toBe(expected === 'Load');
  });
});
