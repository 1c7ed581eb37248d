// How registry search results are shown: their tier, the source filter, the four stable sorts,
// the tier sections, paging merges, display names, chips and the owner's avatar.
import { formatBytes } from '$lib/api.js';

/** @typedef {'staff-pick' | 'official' | 'community'} Tier */
/** @typedef {'all' | 'ollama' | 'lmstudio' | 'huggingface'} SourceFilter */
/** @typedef {'popular' | 'newest' | 'size' | 'name'} SortKey */

/** Results a page asks the registry for. */
export const PAGE_SIZE = 10;
/** The pause after the last key before a typed query is searched. */
export const TYPING_DELAY_MS = 350;
/** Paging starts this far before the list's end comes into view. */
export const PAGING_MARGIN = '240px 0px 240px 0px';

/** @param {unknown} v */
const text = (v) => (typeof v === 'string' ? v : '');
/** @param {unknown} v */
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** @param {any} r @returns {Tier} */
export function tierOf(r) {
  if (r?.official === true) return r.source === 'ollama' ? 'staff-pick' : 'official';
  return 'community';
}

/** @type {Record<Tier, number>} */
const TIER_RANK = { 'staff-pick': 0, official: 1, community: 2 };
/** @param {any} r */
const tierRank = (r) => TIER_RANK[tierOf(r)];

/**
 * A name for comparing "ignoring case and accents": decomposed, marks dropped, lower-cased. The
 * comparison of two such keys is by code point, so every engine orders alike.
 * @param {unknown} name
 */
export function nameKey(name) {
  return text(name).normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/** @param {string} a @param {string} b */
const ascending = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
/** @param {any} r */
const popularity = (r) => num(r?.downloads) || num(r?.pulls);

/** @type {Record<string, (a: any, b: any) => number>} */
const SORTS = {
  popular: (a, b) =>
    tierRank(a) - tierRank(b) ||
    popularity(b) - popularity(a) ||
    ascending(text(b.updated_at), text(a.updated_at)) ||
    ascending(nameKey(a.name), nameKey(b.name)),
  newest: (a, b) =>
    tierRank(a) - tierRank(b) || ascending(text(b.updated_at), text(a.updated_at)) || num(b.downloads) - num(a.downloads),
  size: (a, b) => num(b.size_bytes) - num(a.size_bytes) || tierRank(a) - tierRank(b),
  name: (a, b) => ascending(nameKey(a.name), nameKey(b.name)) || tierRank(a) - tierRank(b)
};

/**
 * Whether the source filter keeps a result: "lmstudio" keeps what LM Studio can download,
 * "ollama" and "huggingface" keep their source.
 * @param {any} r @param {SourceFilter} filter
 */
export function passesSource(r, filter) {
  if (filter === 'lmstudio') return Array.isArray(r?.pullable_via) && r.pullable_via.includes('lmstudio');
  if (filter === 'ollama' || filter === 'huggingface') return r?.source === filter;
  return true;
}

/**
 * The results shown, in order: the source filter, then the chosen sort (stable; "popular" for
 * anything unknown).
 * @param {any[]} results @param {SourceFilter} filter @param {SortKey | string} sort
 */
export function shownResults(results, filter, sort) {
  const compare = SORTS[sort] ?? SORTS.popular;
  return results.filter((r) => passesSource(r, filter)).sort(compare);
}

/** @type {Tier[]} */
const TIERS = ['staff-pick', 'official', 'community'];

/**
 * The shown results split into tier sections, each in the shown order; empty tiers left out.
 * @param {any[]} shown
 * @returns {{ tier: Tier, results: any[] }[]}
 */
export function tierSections(shown) {
  return TIERS.map((tier) => ({ tier, results: shown.filter((r) => tierOf(r) === tier) })).filter(
    (s) => s.results.length > 0
  );
}

/**
 * A further page added to the held results: ids already held are dropped; the total never falls
 * below what is held.
 * @param {any[]} held @param {any[]} page @param {number} reportedTotal
 */
export function appendPage(held, page, reportedTotal) {
  const ids = new Set(held.map((r) => r.id));
  const fresh = [];
  for (const r of page) {
    if (ids.has(r?.id)) continue;
    ids.add(r?.id);
    fresh.push(r);
  }
  const results = fresh.length > 0 ? [...held, ...fresh] : held;
  return { results, total: Math.max(num(reportedTotal), results.length) };
}

/**
 * The owner of a Hub repository (the part of the name before "/" when not empty), else the name.
 * @param {any} r
 */
export function ownerOf(r) {
  const name = text(r?.name);
  if (r?.source !== 'huggingface') return name;
  const slash = name.indexOf('/');
  return slash > 0 ? name.slice(0, slash) : name;
}

/**
 * The name a row shows: the trimmed display name, else the name; for Hub results the part after
 * the first "/" when there is one that is not the last character.
 * @param {any} r
 */
export function displayName(r) {
  const name = text(r?.display_name).trim() || text(r?.name);
  if (r?.source !== 'huggingface') return name;
  const slash = name.indexOf('/');
  return slash >= 0 && slash < name.length - 1 ? name.slice(slash + 1) : name;
}

const SIZE_TEXT = /^\d+(\.\d+)?\s*(GB|MB|TB|KB)$/i;

/**
 * A result's chips: the Hub owner (when it differs from the display name), the first format, the
 * size, the architecture.
 * @param {any} r
 * @returns {import('$lib/models/modelInfo.js').Chip[]}
 */
export function resultChips(r) {
  /** @type {import('$lib/models/modelInfo.js').Chip[]} */
  const chips = [];
  if (r?.source === 'huggingface') {
    const owner = ownerOf(r);
    if (owner && owner !== displayName(r)) chips.push({ kind: 'text', value: owner });
  }
  const format = Array.isArray(r?.formats) ? text(r.formats[0]).trim() : '';
  if (format) chips.push({ kind: 'format', value: format });
  if (num(r?.size_bytes) > 0) chips.push({ kind: 'text', value: formatBytes(r.size_bytes) });
  else if (SIZE_TEXT.test(text(r?.size_text).trim())) chips.push({ kind: 'text', value: text(r.size_text).trim() });
  const arch = text(r?.architecture).trim();
  if (arch) chips.push({ kind: 'text', value: arch });
  return chips;
}

/**
 * The parts of a row's secondary line: formats, text chips with the quantisation, and the
 * number of variants when above 1.
 * @param {any} r
 */
export function secondaryParts(r) {
  const chips = resultChips(r);
  const own = Array.isArray(r?.formats) ? r.formats.map(text).map((/** @type {string} */ f) => f.trim()).filter((/** @type {string} */ f) => f !== '') : [];
  const formats = own.length > 0 ? own : chips.filter((c) => c.kind === 'format').map((c) => c.value);
  const texts = chips.filter((c) => c.kind === 'text').map((c) => c.value);
  const quant = text(r?.quantization).trim();
  if (quant && !texts.includes(quant)) texts.push(quant);
  const variants = num(r?.variant_count) || (Array.isArray(r?.quant_variants) ? r.quant_variants.length : 0);
  return { formats, texts, variants: variants > 1 ? variants : 0 };
}

// ---- Owner avatars ----

/** @typedef {{ color: string, image: string | null }} Logo */

/** @type {Record<string, Logo>} */
export const ORG_LOGOS = {
  google: { color: '#ffffff', image: 'google.png' },
  'meta-llama': { color: '#0081fb', image: 'meta.png' },
  meta: { color: '#0081fb', image: 'meta.png' },
  mistralai: { color: '#ff7000', image: 'mistralai.png' },
  nvidia: { color: '#76b900', image: 'nvidia.png' },
  microsoft: { color: '#ffffff', image: 'microsoft.png' },
  qwen: { color: '#615ced', image: 'qwen.jpg' },
  'deepseek-ai': { color: '#4d6bfe', image: 'deepseek.png' },
  deepseek: { color: '#4d6bfe', image: 'deepseek.png' },
  openai: { color: '#0d0d0d', image: 'openai.png' },
  anthropic: { color: '#d4a27f', image: 'anthropic.png' },
  huggingface: { color: '#ffd21e', image: 'huggingface.png' },
  stabilityai: { color: '#7c3aed', image: 'stabilityai.png' },
  allenai: { color: '#00838f', image: 'allenai.png' },
  tiiuae: { color: '#c8102e', image: 'tiiuae.jpg' },
  'ibm-granite': { color: '#0f62fe', image: 'ibm-granite.png' },
  ibm: { color: '#0f62fe', image: 'ibm.png' },
  unsloth: { color: '#22c55e', image: 'unsloth.png' },
  apple: { color: '#1d1d1f', image: 'apple.jpg' },
  nousresearch: { color: '#6366f1', image: 'nousresearch.png' },
  cognitivecomputations: { color: '#ec4899', image: null },
  eleutherai: { color: '#2563eb', image: 'eleutherai.png' },
  bigcode: { color: '#f59e0b', image: 'bigcode.png' },
  salesforce: { color: '#00a1e0', image: 'salesforce.jpg' },
  baai: { color: '#dc2626', image: 'baai.png' },
  intfloat: { color: '#0891b2', image: 'intfloat.png' },
  'sentence-transformers': { color: '#f97316', image: 'sentence-transformers.png' },
  thudm: { color: '#7c2d12', image: 'thudm.png' },
  '01-ai': { color: '#0ea5e9', image: '01-ai.png' },
  '01ai': { color: '#0ea5e9', image: '01-ai.png' },
  cohere: { color: '#39594d', image: 'cohere.png' },
  'black-forest-labs': { color: '#171717', image: 'black-forest-labs.png' },
  'perplexity-ai': { color: '#20b8cd', image: 'perplexity-ai.png' }
};

/** Owners that go by another owner's logo. @type {Record<string, string>} */
export const ORG_ALIASES = {
  'google-deepmind': 'google',
  'google-research': 'google',
  'meta-llama': 'meta-llama',
  llama: 'meta-llama',
  'mistral-community': 'mistralai',
  'nvidia-nemo': 'nvidia',
  'microsoft-phi': 'microsoft',
  qwen: 'qwen',
  'alibaba-nlp': 'qwen'
};

/** Model families recognised by name, tried in order. @type {[RegExp, string][]} */
const NAME_PATTERNS = [
  [/\bqwen/, 'qwen'],
  [/\bllama/, 'meta-llama'],
  [/\bgemma/, 'google'],
  [/\bphi-?\d/, 'microsoft'],
  [/\bdeepseek/, 'deepseek-ai'],
  [/\b(mistral|mixtral)/, 'mistralai'],
  [/\bgranite/, 'ibm-granite'],
  [/\bnemotron/, 'nvidia']
];

const OLLAMA_LOGO = { color: '#4f8cff', image: 'ollama.svg' };
const ORGS_PATH = '/orgs/';

/**
 * The logo entry of a result (image as a path under "/orgs/", or null for initials on the
 * colour), or null when none applies.
 * @param {any} r
 * @returns {{ color: string, image: string | null } | null}
 */
export function logoFor(r) {
  /** @param {Logo} l */
  const withPath = (l) => ({ color: l.color, image: l.image ? ORGS_PATH + l.image : null });
  for (const name of [text(r?.display_name).toLowerCase(), text(r?.name).toLowerCase()]) {
    for (const [pattern, owner] of NAME_PATTERNS) if (pattern.test(name)) return withPath(ORG_LOGOS[owner]);
  }
  const name = text(r?.name);
  if (r?.source === 'huggingface' && name.indexOf('/') > 0) {
    const owner = name.slice(0, name.indexOf('/')).trim().toLowerCase();
    const entry = ORG_LOGOS[owner] ?? ORG_LOGOS[ORG_ALIASES[owner] ?? ''];
    if (entry) return withPath(entry);
  }
  if (r?.source === 'ollama') return withPath(OLLAMA_LOGO);
  return null;
}

/**
 * Up to two upper-case letters or digits of the Hub owner (else the name); "?" when none.
 * @param {any} r
 */
export function initialsOf(r) {
  const base = (r?.source === 'huggingface' ? ownerOf(r) : text(r?.name)).replace(/[^A-Za-z0-9]/g, '');
  return base === '' ? '?' : base.slice(0, 2).toUpperCase();
}

/**
 * The avatar's tone class when no logo applies.
 * @param {any} r
 */
export function avatarTone(r) {
  const tier = tierOf(r);
  if (tier !== 'community') return tier;
  return r?.source === 'ollama' ? 'ollama' : 'huggingface';
}
