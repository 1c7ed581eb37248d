// The search tab's state: the query and filters, the held results and paging, with a 350 ms
// typing delay and request tokens so that only the newest request's answer is applied.
import * as api from '$lib/api.js';
import { PAGE_SIZE, TYPING_DELAY_MS, appendPage } from './results.js';

/**
 * @typedef {object} SearchOptions
 * @property {(query: Parameters<typeof api.searchQuery>[0]) => Promise<any>} [search] the registry search (tests pass their own)
 * @property {(results: any[]) => void} [onNewResults] after a new search's answer was applied
 */

/** @param {unknown} e */
const failureText = (e) => (e instanceof Error ? e.message : String(e));

export class RegistrySearch {
  query = $state('');
  /** @type {any[]} */
  results = $state.raw([]);
  total = $state(0);
  hasMore = $state(false);
  searching = $state(false);
  loadingMore = $state(false);
  message = $state('');
  searched = $state(false);
  browse = $state(true);
  /** @type {import('./results.js').SourceFilter} */
  source = $state('all');
  format = $state('');
  task = $state('');
  /** @type {import('./results.js').SortKey} */
  sort = $state('popular');

  #token = 0;
  /** @type {ReturnType<typeof setTimeout> | null} */
  #timer = null;
  #search;
  #onNewResults;

  /** @param {SearchOptions} [options] */
  constructor(options = {}) {
    this.#search = options.search ?? api.searchModels;
    this.#onNewResults = options.onNewResults ?? (() => {});
  }

  /** @param {number} offset */
  #params(offset) {
    return {
      q: this.query.trim(),
      provider: this.source,
      format: this.format,
      task: this.task,
      sort: this.sort,
      offset,
      limit: PAGE_SIZE
    };
  }

  #cancelTyping() {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  /** Stores typed text; the search runs once typing pauses. @param {string} text */
  type(text) {
    this.query = text;
    this.#cancelTyping();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.run();
    }, TYPING_DELAY_MS);
  }

  /** A new search from the first page with the current query, filters and sort. */
  async run() {
    this.#cancelTyping();
    const token = ++this.#token;
    this.searching = true;
    this.loadingMore = false;
    this.message = '';
    this.browse = this.query.trim() === '';
    try {
      const reply = await this.#search(this.#params(0));
      if (token !== this.#token) return;
      this.results = Array.isArray(reply?.results) ? reply.results : [];
      this.total = typeof reply?.total === 'number' ? reply.total : this.results.length;
      this.hasMore = reply?.has_more === true;
      this.searched = true;
      if (typeof reply?.warning === 'string' && reply.warning) this.message = reply.warning;
      this.#onNewResults(this.results);
    } catch (e) {
      if (token !== this.#token) return;
      this.message = failureText(e);
      this.searched = true;
      this.hasMore = false;
    } finally {
      if (token === this.#token) this.searching = false;
    }
  }

  /** The next page, unless none is left or a search or page is on its way. */
  async more() {
    if (!this.hasMore || this.searching || this.loadingMore) return;
    const token = ++this.#token;
    this.loadingMore = true;
    try {
      const reply = await this.#search(this.#params(this.results.length));
      if (token !== this.#token) return;
      const merged = appendPage(this.results, Array.isArray(reply?.results) ? reply.results : [], reply?.total);
      this.results = merged.results;
      this.total = merged.total;
      this.hasMore = reply?.has_more === true;
      if (typeof reply?.warning === 'string' && reply.warning) this.message = reply.warning;
    } catch (e) {
      if (token !== this.#token) return;
      this.message = failureText(e);
      this.hasMore = false;
    } finally {
      if (token === this.#token) this.loadingMore = false;
    }
  }

  /**
   * A filter or the sort changed: searched again at once.
   * @param {{ source?: import('./results.js').SourceFilter, format?: string, task?: string, sort?: import('./results.js').SortKey }} change
   */
  setFilters(change) {
    if (change.source !== undefined) this.source = change.source;
    if (change.format !== undefined) this.format = change.format;
    if (change.task !== undefined) this.task = change.task;
    if (change.sort !== undefined) this.sort = change.sort;
    this.run();
  }

  /** The tab came into view: browse when the box is empty, else keep what is shown. */
  enter() {
    if (this.query.trim() === '') this.run();
  }

  /** Stops a pending typed search (the page went away). */
  dispose() {
    this.#cancelTyping();
    this.#token += 1;
  }
}
