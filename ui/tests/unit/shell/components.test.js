// The shell's components mounted in jsdom: the load-error dialog, toasts, the servers panel's
// tray variant and the update notice.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import LoadErrorDialog from '$lib/shell/LoadErrorDialog.svelte';
import ServersPanel from '$lib/shell/ServersPanel.svelte';
import ToastHost from '$lib/shell/ToastHost.svelte';
import UpdateNotice from '$lib/shell/UpdateNotice.svelte';
import { loadErrorDialogStore, showLoadError } from '$lib/loadError.js';
import { localeStore, networkStore } from '$lib/stores.js';
import { toast, toastStore } from '$lib/toasts.js';
import { pendingUpdateStore } from '$lib/update.js';

/** @type {ReturnType<typeof mount> | null} */
let app = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  toastStore.set([]);
  loadErrorDialogStore.set({ open: false, detail: '' });
  pendingUpdateStore.set(null);
  networkStore.set(null);
  localeStore.set('en');
  vi.useRealTimers();
});

function render(/** @type {any} */ component, /** @type {any} */ props = {}) {
  app = mount(component, { target: document.body, props });
  flushSync();
}

const $ = (/** @type {string} */ sel) => /** @type {HTMLElement | null} */ (document.querySelector(sel));
const key = (/** @type {string} */ k) => {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
  document.dispatchEvent(event);
  flushSync();
  return event.defaultPrevented;
};

describe('LoadErrorDialog', () => {
  it('shows the cleaned detail; Escape, the close button and the backdrop close it', () => {
    render(LoadErrorDialog);
    expect($('[role="alertdialog"]')).toBeNull();
    expect(key('Escape')).toBe(false);

    const raw = 'LM Studio load failed: 400 Bad Request {"error":{"message":"no memory"}}';
    for (const close of [
      () => key('Escape'),
      () => $('[aria-label="Close"]')?.click(),
      () => $('.dialog-backdrop')?.click()
    ]) {
      showLoadError(raw, 'en');
      flushSync();
      expect($('#load-error-title')?.textContent).toBe('Failed to load the model');
      expect($('.load-error-detail')?.textContent).toBe('no memory');
      // A click inside the dialog is not a backdrop click.
      $('.load-error-detail')?.click();
      flushSync();
      expect($('[role="alertdialog"]')).not.toBeNull();
      close();
      flushSync();
      expect($('[role="alertdialog"]')).toBeNull();
      expect(document.body.textContent).not.toContain('no memory');
    }
  });

  it('copies the detail and reads "Copied" for 2 s; a clipboard failure changes nothing', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    render(LoadErrorDialog);
    showLoadError('out of memory', 'en');
    flushSync();
    const button = /** @type {HTMLButtonElement} */ ($('.load-error-dialog .btn'));
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(writeText).toHaveBeenCalledWith('out of memory');
    expect(button.textContent).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1999);
    flushSync();
    expect(button.textContent).toBe('Copied');
    await vi.advanceTimersByTimeAsync(1);
    flushSync();
    expect(button.textContent).toBe('Copy Error to Clipboard');

    writeText.mockRejectedValueOnce(new Error('denied'));
    button.click();
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(button.textContent).toBe('Copy Error to Clipboard');
  });
});

describe('ToastHost', () => {
  it('lists toasts oldest first and dismisses one at once', () => {
    render(ToastHost);
    toast.error('boom', 'Error');
    toast.success('saved');
    flushSync();
    const boxes = [...document.querySelectorAll('.toast')];
    expect(boxes.map((b) => b.className.match(/toast-(\w+)/)?.[1])).toEqual(['error', 'success']);
    expect(boxes[0].querySelector('.toast-title')?.textContent).toBe('Error');
    expect(boxes[1].querySelector('.toast-title')).toBeNull();
    /** @type {HTMLButtonElement} */ (boxes[0].querySelector('[aria-label="Dismiss"]')).click();
    flushSync();
    expect([...document.querySelectorAll('.toast-message')].map((m) => m.textContent)).toEqual(['saved']);
  });

  it('announces toasts through one live region, not one per toast', () => {
    render(ToastHost);
    toast.error('boom', 'Error');
    toast.info('note');
    flushSync();
    const live = document.querySelectorAll('[aria-live], [role="alert"], [role="status"], [role="log"]');
    expect(live).toHaveLength(1);
    expect(live[0].querySelectorAll('.toast')).toHaveLength(2);
  });
});

describe('ServersPanel', () => {
  const settings = { ollama_url: 'http://127.0.0.1:11434', lmstudio_url: 'http://127.0.0.1:1234', public_hostname: 'lumivane.localhost' };
  const status = { ollama: { enabled: false, connected: true }, lmstudio: { enabled: true, connected: true } };
  const press = (/** @type {Element | null} */ el) => {
    const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    el?.dispatchEvent(event);
    flushSync();
    return event.defaultPrevented;
  };

  it('tray variant: cards open their provider and the manage link on the button going down', () => {
    const onOpenProvider = vi.fn();
    const onManageProviders = vi.fn();
    networkStore.set(/** @type {any} */ ({ loopback_bridge_url: 'http://127.0.0.1:8787/v1' }));
    render(ServersPanel, { locale: 'en', settings, status, variant: 'tray', onOpenProvider, onManageProviders });
    expect($('.servers-card-bridge .servers-url-field')?.textContent).toBe('http://127.0.0.1:8787/v1');
    const heads = [...document.querySelectorAll('.servers-card-button')];
    // The name holds the visible text (label and state) before what the press does.
    expect(heads.map((h) => h.getAttribute('aria-label'))).toEqual([
      'Ollama Disabled: Manage providers',
      'LM Studio Running: Manage providers'
    ]);
    expect(heads.map((h) => h.querySelector('.servers-pill')?.textContent)).toEqual(['Disabled', 'Running']);
    expect(press(heads[1])).toBe(true);
    expect(onOpenProvider).toHaveBeenCalledWith('lmstudio');
    // The click that follows the press does nothing more; a keyboard click (detail 0) acts.
    heads[1].dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 1 }));
    expect(onOpenProvider).toHaveBeenCalledTimes(1);
    heads[0].dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, detail: 0 }));
    expect(onOpenProvider).toHaveBeenLastCalledWith('ollama');
    press($('.servers-manage'));
    expect(onManageProviders).toHaveBeenCalledTimes(1);
  });

  it('menu variant: "—" before settings, copy labels, the bridge hint', () => {
    render(ServersPanel, { locale: 'en', settings: null, status: null });
    expect([...document.querySelectorAll('.servers-row-url code')].map((c) => c.textContent)).toEqual(['—', '—', '—']);
    expect([...document.querySelectorAll('.servers-copy')].map((c) => c.textContent)).toEqual([
      'Copy bridge URL',
      'Copy',
      'Copy'
    ]);
    expect([...document.querySelectorAll('.servers-row-status')].map((c) => c.textContent)).toEqual([
      'Running',
      'Stopped',
      'Stopped'
    ]);
    expect($('.servers-hint')?.textContent).toContain('OpenAI-compatible');
  });
});

describe('UpdateNotice', () => {
  it('shows nothing without an offer, and the dismiss button only for optional updates', async () => {
    render(UpdateNotice);
    expect($('.update-notice')).toBeNull();
    pendingUpdateStore.set({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: '', mandatory: false });
    flushSync();
    expect($('.update-notice strong')?.textContent).toBe('Update available: 0.1.62');
    expect($('.update-notice-notes')).toBeNull();
    $('.update-notice-dismiss')?.click();
    flushSync();
    expect($('.update-notice')).toBeNull();

    // Nothing to install after all (this page has no shell to install through): back to idle.
    pendingUpdateStore.set({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: '', mandatory: false });
    flushSync();
    const install = /** @type {HTMLButtonElement} */ ($('.update-notice .btn-primary'));
    install.click();
    flushSync();
    expect(install.disabled).toBe(true);
    await vi.waitFor(() => {
      flushSync();
      expect(install.disabled).toBe(false);
    });
    expect(install.textContent?.trim()).toBe('Install and relaunch');

    localeStore.set('tr');
    pendingUpdateStore.set({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: 'x', mandatory: true });
    flushSync();
    expect($('.update-notice-dismiss')).toBeNull();
    expect($('.update-notice-required')?.textContent).toBe('Zorunlu güncelleme');
  });
});
