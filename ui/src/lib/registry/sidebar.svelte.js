// The details sidebar of the search tab: which result it shows, whether it is pinned and how
// wide it is (both remembered in the browser's storage).
import { SEARCH_SIDEBAR_PINNED_KEY, SEARCH_SIDEBAR_WIDTH_KEY, readStorage, writeStorage } from '$lib/storage.js';
import { clampTo, trackDrag } from '$lib/models/panelSizes.js';

export const SIDEBAR_WIDTH = { initial: 300, min: 280, max: 640 };

/**
 * The width from its stored text: a number limited to 280–640, anything else 300.
 * @param {string | null} stored
 */
export function sidebarWidthFrom(stored) {
  const v = stored === null || stored.trim() === '' ? Number.NaN : Number(stored);
  return Number.isFinite(v) ? clampTo(v, SIDEBAR_WIDTH) : SIDEBAR_WIDTH.initial;
}

/** Pinned only when the stored text is "true". @param {string | null} stored */
export const sidebarPinnedFrom = (stored) => stored === 'true';

export class SearchSidebar {
  /** @type {string | null} */
  selectedId = $state(null);
  /** @type {any} */
  selected = $state.raw(null);
  pinned = $state(sidebarPinnedFrom(readStorage(SEARCH_SIDEBAR_PINNED_KEY)));
  width = $state(sidebarWidthFrom(readStorage(SEARCH_SIDEBAR_WIDTH_KEY)));

  /** @param {any} result */
  select(result) {
    this.selectedId = result?.id ?? null;
    this.selected = result ?? null;
  }

  close() {
    this.selectedId = null;
    this.selected = null;
  }

  togglePin() {
    this.pinned = !this.pinned;
    writeStorage(SEARCH_SIDEBAR_PINNED_KEY, String(this.pinned));
  }

  /**
   * The result to show: the shown result with the selected id, else the kept one when it is
   * still the selection or the sidebar is pinned.
   * @param {any[]} shown
   */
  resultAmong(shown) {
    if (this.selectedId !== null) {
      const found = shown.find((r) => r.id === this.selectedId);
      if (found) return found;
      if (this.selected && (this.selected.id === this.selectedId || this.pinned)) return this.selected;
      return null;
    }
    return this.pinned ? this.selected : null;
  }

  /**
   * After a new search: an unpinned sidebar whose result is not among the new results closes.
   * @param {any[]} results
   */
  afterSearch(results) {
    if (this.selectedId === null || this.pinned) return;
    if (!results.some((r) => r.id === this.selectedId)) this.close();
  }

  /** Resizes by dragging the left edge; the width is stored at release. @param {PointerEvent} e */
  startResize = (e) => {
    const start = this.width;
    trackDrag(
      e,
      (dx) => (this.width = clampTo(start - dx, SIDEBAR_WIDTH)),
      () => writeStorage(SEARCH_SIDEBAR_WIDTH_KEY, String(this.width))
    );
  };
}
