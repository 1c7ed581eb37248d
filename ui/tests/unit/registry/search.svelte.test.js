import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RegistrySearch } from '$lib/registry/search.svelte.js';
import { SearchSidebar, sidebarPinnedFrom, sidebarWidthFrom } from '$lib/registry/sidebar.svelte.js';
import { SEARCH_SIDEBAR_PINNED_KEY, SEARCH_SIDEBAR_WIDTH_KEY } from '$lib/storage.js';

/** A registry stand-in whose answers the test releases one by one. */
function scriptedRegistry() {
  /** @type {{ query: any, resolve: (v: any) => void, reject: (e: any) => void }[]} */
  const calls = [];
  const search = (/** @type {any} */ query) =>
    new Promise((resolve, reject) => {
      calls.push({ query, resolve, reject });
    });
  return { calls, search };
}
const page = (/** @type {string[]} */ ids, more = true, total = 100) => ({ results: ids.map((id) => ({ id })), total, has_more: more });
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('registry search state', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('searches once, 350 ms after the last key, with the trimmed query', async () => {
    const reg = scriptedRegistry();
    const s = new RegistrySearch({ search: reg.search });
    for (const text of ['q', 'qw', 'qwe', ' qwen ']) {
      s.type(text);
      vi.advanceTimersByTime(100);
    }
    expect(reg.calls).toHaveLength(0);
    vi.advanceTimersByTime(249);
    expect(reg.calls).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(reg.calls.map((c) => c.query)).toEqual([
      { q: 'qwen', provider: 'all', format: '', task: '', sort: 'popular', offset: 0, limit: 10 }
    ]);
    expect(s.browse).toBe(false);
  });

  it('applies only the newest answer', async () => {
    const reg = scriptedRegistry();
    const s = new RegistrySearch({ search: reg.search });
    s.run();
    s.setFilters({ sort: 'name' });
    reg.calls[1].resolve(page(['new']));
    await flush();
    reg.calls[0].resolve(page(['old']));
    await flush();
    expect(s.results.map((r) => r.id)).toEqual(['new']);
    expect(s.searching).toBe(false);
    reg.calls[0].reject(new Error('late failure'));
    await flush();
    expect(s.message).toBe('');
  });

  it('pages from the held count, appends new ids only, keeps the total at least the held count and stops on a failure', async () => {
    const reg = scriptedRegistry();
    const s = new RegistrySearch({ search: reg.search });
    s.run();
    reg.calls[0].resolve({ ...page(['a', 'b'], true, 2), warning: 'HuggingFace search unavailable: x' });
    await flush();
    expect(s.message).toBe('HuggingFace search unavailable: x');
    s.more();
    s.more();
    expect(reg.calls).toHaveLength(2);
    expect(reg.calls[1].query.offset).toBe(2);
    reg.calls[1].resolve(page(['b', 'c'], true, 1));
    await flush();
    expect(s.results.map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(s.total).toBe(3);
    s.more();
    reg.calls[2].reject(new Error('HTTP 502'));
    await flush();
    expect(s.message).toBe('HTTP 502');
    expect(s.hasMore).toBe(false);
    expect(s.loadingMore).toBe(false);
    s.more();
    expect(reg.calls).toHaveLength(3);
  });

  it('browses on entering the tab only while the box is empty; a failure still counts as searched', async () => {
    const reg = scriptedRegistry();
    const s = new RegistrySearch({ search: reg.search });
    s.enter();
    reg.calls[0].reject(new Error('offline'));
    await flush();
    expect([s.searched, s.browse, s.message, s.hasMore]).toEqual([true, true, 'offline', false]);
    s.query = 'qwen';
    s.enter();
    expect(reg.calls).toHaveLength(1);
  });
});

describe('details sidebar state', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['1000', 640],
    ['100', 280],
    ['abc', 300],
    ['', 300],
    [null, 300],
    ['420', 420]
  ])('stored width %j opens at %i px', (stored, width) => {
    expect(sidebarWidthFrom(stored)).toBe(width);
  });

  it('reads pinned only from "true" and stores the toggle', () => {
    expect([sidebarPinnedFrom('true'), sidebarPinnedFrom('TRUE'), sidebarPinnedFrom(null)]).toEqual([true, false, false]);
    localStorage.setItem(SEARCH_SIDEBAR_WIDTH_KEY, '1000');
    const sb = new SearchSidebar();
    expect(sb.width).toBe(640);
    sb.togglePin();
    expect(localStorage.getItem(SEARCH_SIDEBAR_PINNED_KEY)).toBe('true');
  });

  it('keeps a pinned sidebar over a new search without its result and closes an unpinned one', () => {
    const sb = new SearchSidebar();
    const kept = { id: 'x' };
    sb.select(kept);
    expect(sb.resultAmong([{ id: 'y' }])).toBe(kept);
    sb.afterSearch([{ id: 'y' }]);
    expect(sb.resultAmong([{ id: 'y' }])).toBeNull();
    sb.select(kept);
    sb.togglePin();
    sb.afterSearch([{ id: 'y' }]);
    expect(sb.resultAmong([{ id: 'y' }])).toBe(kept);
  });
});
