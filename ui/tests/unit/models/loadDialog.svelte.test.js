import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$lib/api.js', async (importOriginal) => ({
  ...(await importOriginal()),
  installedModels: vi.fn()
}));

const api = await import('$lib/api.js');
const { default: LoadModelDialog } = await import('$lib/models/components/LoadModelDialog.svelte');

const ollamaModel = { id: 'ollama:m:1b', name: 'm:1b', provider: 'ollama', loaded: false, load_config: null };

/** @type {Record<string, any> | null} */
let component = null;
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  vi.mocked(api.installedModels).mockResolvedValue([ollamaModel]);
});
afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.innerHTML = '';
});

/** Opens the dialog on the config step of the Ollama model; returns the loads it sends. */
async function openConfig() {
  const loads = /** @type {any[]} */ ([]);
  component = mount(LoadModelDialog, {
    target: document.body,
    props: { open: true, settings: null, onClose: () => {}, onLoad: (_m, s) => loads.push(s) }
  });
  await settle();
  flushSync();
  /** @type {HTMLElement} */ (document.querySelector('.load-pick-entry')).click();
  flushSync();
  const box = /** @type {HTMLInputElement} */ (document.querySelector('[data-testid="dialog-keep-alive"]'));
  const range = /** @type {HTMLInputElement} */ (box.closest('.slider-row')?.querySelector('input[type="range"]'));
  const load = () => {
    /** @type {HTMLButtonElement} */ ([...document.querySelectorAll('.load-dialog-foot button')].at(-1)).click();
    return loads.at(-1).keep_alive_seconds;
  };
  return { box, range, load };
}

/** @param {HTMLInputElement} input @param {string} text */
function type(input, text) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

// Mounting the dialog and stepping the slider through its 122 stops takes well under a second on
// an idle machine; the bound only catches a hang on a loaded one.
describe('keep-alive in the load dialog', { timeout: 60000 }, () => {
  it('shows the default 300 as 300 on both controls', async () => {
    const { box, range } = await openConfig();
    expect(box.value).toBe('300');
    expect(range.getAttribute('aria-valuetext')).toBe('300');
  });

  it('slides through -1, 0, 60, 120 … 7,200', async () => {
    const { range, load } = await openConfig();
    const positions = Number(range.max) + 1;
    const seen = [];
    for (let at = 0; at < positions; at++) {
      type(range, String(at));
      seen.push(load());
    }
    expect(seen).toEqual([-1, ...Array.from({ length: 121 }, (_, i) => i * 60)]);
  });

  it.each([
    ['-1', -1, '-1'],
    ['0', 0, '0'],
    ['7', 7, '0'],
    ['299', 299, '300'],
    ['86400', 86400, '7200']
  ])('takes the whole number %s typed in the box as it is; the slider stands at %s', async (typed, sent, at) => {
    const { box, range, load } = await openConfig();
    expect([box.min, box.step, box.max]).toEqual(['-1', '1', '']);
    type(box, typed);
    expect(load()).toBe(sent);
    expect(box.value).toBe(typed);
    expect(range.getAttribute('aria-valuetext')).toBe(at);
  });
});

describe('load dialog pick list', () => {
  it('says why it is empty when the installed models cannot be read', async () => {
    vi.mocked(api.installedModels).mockRejectedValue(new Error('Failed to fetch'));
    component = mount(LoadModelDialog, {
      target: document.body,
      props: { open: true, settings: null, onClose: () => {}, onLoad: () => {} }
    });
    await settle();
    flushSync();
    expect(document.querySelector('.load-dialog .hint.error')?.textContent).toBe('Failed to fetch');
    expect(document.querySelector('.load-dialog')?.textContent).not.toContain('No installed models found.');
    expect(document.querySelectorAll('.load-pick-entry')).toHaveLength(0);
  });
});
