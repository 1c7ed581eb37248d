import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import LoadedModelRow from '$lib/models/components/LoadedModelRow.svelte';
import { modelOpsStore } from '$lib/stores.js';
import { statusModel } from './fixtures/statusModel.js';

/** @type {Record<string, any> | null} */
let component = null;
afterEach(() => {
  if (component) unmount(component);
  component = null;
  modelOpsStore.set(null);
  document.body.innerHTML = '';
});

/** @param {Record<string, any>} fields */
function row(fields) {
  const model = statusModel({ loaded: true, ...fields });
  const actions = { onSelect: vi.fn(), onEject: vi.fn(), onDelete: vi.fn(), onForceStop: vi.fn() };
  component = mount(LoadedModelRow, { target: document.body, props: { model, settings: null, ...actions } });
  flushSync();
  const status = document.querySelector('[data-testid="row-status"]')?.textContent?.trim();
  const live = document.querySelector('.row-live')?.textContent?.trim() ?? '';
  return { status, live, actions };
}

describe('home page row', () => {
  it.each([
    [{ phase: 'rerank' }, 'READY', ''],
    [{ processing: true, phase: 'processing', load_percent: 40, active_requests: [{ id: '1', phase: 'processing', progress_percent: 55.4 }] }, 'Processing(55%)', '55%'],
    [{ processing: true, phase: 'generating', completion_tokens: 12, tokens_per_sec: 8.25, queue_count: 2 }, 'Generating(+2)', '12 tok · 8.3 t/s · +2 Queue'],
    [{ loading: true, loaded: false, load_percent: 40 }, 'LOADING(40%)', ''],
    [{ queue_count: 1 }, 'Queue(+1)', '+1 Queue']
  ])('%j reads %s', (fields, status, live) => {
    const shown = row(fields);
    expect(shown.status).toBe(status);
    expect(shown.live).toBe(live);
  });

  it('shows one pill per request and no live line with two requests', () => {
    const shown = row({
      processing: true,
      queue_count: 3,
      active_requests: [
        { id: '7', phase: 'generating', completion_tokens: 4 },
        { id: '8', phase: 'processing', progress_percent: 12.5 }
      ]
    });
    expect([...document.querySelectorAll('.request-pill')].map((p) => p.textContent)).toEqual([
      '7 GEN 4 tok',
      '8 PROCESSING PROMPT 12.50%'
    ]);
    expect(shown.live).toBe('');
  });

  it('cancels a load by force-stopping and keeps button clicks off the row', () => {
    modelOpsStore.set({ modelId: 'ollama:m', op: 'load', startedAt: 1 });
    const { actions } = row({ loaded: false });
    const bar = /** @type {HTMLElement} */ (document.querySelector('[data-testid="load-progress"]'));
    expect(bar.style.width).toBe('3%');
    const cancel = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Cancel');
    cancel?.click();
    expect(actions.onForceStop).toHaveBeenCalledTimes(1);
    expect(actions.onEject).not.toHaveBeenCalled();
    expect(actions.onSelect).not.toHaveBeenCalled();
    /** @type {HTMLElement} */ (document.querySelector('.loaded-model-row')).click();
    expect(actions.onSelect).toHaveBeenCalledTimes(1);
  });
});
