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

/** @type {import('$lib/types.js').DeepPartial<import('$lib/types.js').ModelRecord>} */
const ollamaModel = { id: 'ollama:m:1b', name: 'm:1b', provider: 'ollama', loaded: false, load_config: null };
/** @type {import('$lib/types.js').DeepPartial<import('$lib/types.js').ModelRecord>} */
const lmModel = { id: 'lmstudio:m', name: 'm', provider: 'lmstudio', loaded: false, load_config: null };

/** @type {Record<string, any> | null} */
let component = null;
const settle = () => new Promise((r) => setTimeout(r, 0));

/**
 * Mounts the panel the way a page hosts it: pending edits kept outside and fed back in.
 * @param {any} model @param {any} settings
 */
function host(model, settings) {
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
    onClose: () => {}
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
    vi.mocked(api.modelDetails).mockResolvedValue(/** @type {import('$lib/types.js').ModelDetails} */ ({ url, license: 'MIT', model_card: ' card text ' }));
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
