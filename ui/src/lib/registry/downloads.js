// Downloading a registry model: the targets (providers that can download), the variants offered
// and the recommended one, the names a download sends, whether something is installed, the job
// that belongs to a result, and the model's capabilities, dates and tags as the sidebar shows
// them.
import { formatBytes } from '$lib/api.js';
import { formatMessage, lookupMessage } from '$lib/messages.js';
import { relativeTime } from '$lib/models/modelInfo.js';
import { HF_SHORT_HOST } from './hosts.js';

/** @typedef {'ollama' | 'lmstudio'} TargetKind */
/** @typedef {{ id: string, kind: TargetKind, label: string, connected: boolean }} Target */
/** @typedef {{ filename: string, quant: string, size_bytes?: number | null, format: string, repo_id?: string | null }} Variant */

/** @param {unknown} v */
const text = (v) => (typeof v === 'string' ? v : '');
/** @param {unknown} v */
const lower = (v) => text(v).toLowerCase();
/** @param {unknown} v */
const size = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
/** @param {string} v the part before the first ":" */
const cut = (v) => (v.includes(':') ? v.slice(0, v.indexOf(':')) : v);

// ---- Jobs ----

/**
 * The display state of a download job.
 * @param {any} job
 * @returns {'active' | 'completed' | 'failed' | null}
 */
export function jobState(job) {
  const s = job?.status;
  if (s === 'pending' || s === 'downloading' || s === 'verifying') return 'active';
  if (s === 'completed') return 'completed';
  if (s === 'error' || s === 'failed') return 'failed';
  return null;
}

/** The progress bar's fill in percent: the job's percent, at least 4. @param {any} job */
export const progressFill = (job) => Math.max(size(job?.percent), 4);

/**
 * " 42%" for a job's percent, "" while it is 0.
 * @param {any} job
 */
export const percentSuffix = (job) => (size(job?.percent) !== 0 ? ` ${Math.round(job.percent)}%` : '');

/**
 * The label of an active job: "Queued" while pending, else "Downloading…", with the percent.
 * @param {any} job @param {string} locale
 */
export function activeJobLabel(job, locale) {
  return lookupMessage(locale, job?.status === 'pending' ? 'downloadQueued' : 'downloading') + percentSuffix(job);
}

// ---- Targets ----

/**
 * The providers a download can go to, in order: Ollama, LM Studio (each unless switched off),
 * then the enabled custom providers that download like one of them.
 * @param {any} settings @param {any} status
 * @returns {Target[]}
 */
export function downloadTargets(settings, status) {
  /** @type {Target[]} */
  const targets = [];
  if (settings?.ollama_enabled !== false) {
    targets.push({ id: 'ollama', kind: 'ollama', label: 'Ollama', connected: status?.ollama?.connected === true });
  }
  if (settings?.lmstudio_enabled !== false) {
    targets.push({ id: 'lmstudio', kind: 'lmstudio', label: 'LM Studio', connected: status?.lmstudio?.connected === true });
  }
  for (const p of Array.isArray(settings?.custom_providers) ? settings.custom_providers : []) {
    if (!p?.enabled || typeof p.id !== 'string') continue;
    const s = status?.custom?.[p.id];
    const apiType = p.api_type ?? 'auto';
    /** @type {TargetKind | null} */
    let kind = null;
    if (apiType === 'ollama' || (apiType === 'auto' && s?.backend === 'ollama')) kind = 'ollama';
    else if (s?.backend === 'lmstudio') kind = 'lmstudio';
    if (kind) targets.push({ id: p.id, kind, label: text(p.name) || p.id, connected: s?.connected === true });
  }
  return targets;
}

/**
 * The provider kinds that can download a result: its "ollama" and "lmstudio" entries; none given,
 * LM Studio for a Hub result with variants.
 * @param {any} result @param {Variant[]} variants
 * @returns {TargetKind[]}
 */
export function pullableKinds(result, variants) {
  const via = Array.isArray(result?.pullable_via) ? result.pullable_via : [];
  /** @type {TargetKind[]} */
  const kinds = via.filter((/** @type {unknown} */ k) => k === 'ollama' || k === 'lmstudio');
  if (kinds.length === 0 && result?.source === 'huggingface' && variants.length > 0) return ['lmstudio'];
  return kinds;
}

/**
 * The chosen target: the current one while offered and connected, else the first connected
 * offer, else the first offer, else none.
 * @param {string | null} current @param {Target[]} offers
 */
export function chooseTarget(current, offers) {
  const kept = offers.find((t) => t.id === current);
  if (kept?.connected) return kept.id;
  return (offers.find((t) => t.connected) ?? offers[0])?.id ?? null;
}

// ---- Variants ----

/**
 * The variants offered: the details' when more than one; else the result's when more than one
 * (sizes filled from a lone details variant of the same repository or file); else whichever is
 * not empty.
 * @param {Variant[] | null | undefined} fromDetails @param {Variant[] | null | undefined} fromResult
 * @returns {Variant[]}
 */
export function variantsToOffer(fromDetails, fromResult) {
  const d = Array.isArray(fromDetails) ? fromDetails : [];
  const r = Array.isArray(fromResult) ? fromResult : [];
  if (d.length > 1) return d;
  if (r.length > 1) {
    if (d.length !== 1) return r;
    const only = d[0];
    const same = (/** @type {Variant} */ v) => (v.repo_id && v.repo_id === only.repo_id) || v.filename === only.filename;
    return r.map((v) => (v.size_bytes == null && same(v) ? { ...v, size_bytes: only.size_bytes } : v));
  }
  return d.length > 0 ? d : r;
}

const FOUR_BIT_LIKE = ['q4_k_m', 'q4_k_s', 'q4_k', 'q5_k_m', 'q5_k', '4bit', '4-bit'];

/**
 * The recommended variant: the largest that fits in 90 % of the memory, else the first
 * Q4_K_M-like one, else the first.
 * @param {Variant[]} variants @param {number | null | undefined} memoryBytes
 * @returns {Variant | null}
 */
export function recommendedVariant(variants, memoryBytes) {
  const memory = size(memoryBytes);
  if (memory > 0) {
    /** @type {Variant | null} */
    let best = null;
    for (const v of variants) {
      const s = size(v.size_bytes);
      if (s > 0 && s <= 0.9 * memory && (best === null || s > size(best.size_bytes))) best = v;
    }
    if (best) return best;
  }
  return variants.find((v) => FOUR_BIT_LIKE.includes(lower(v.quant).replace(/\s/g, ''))) ?? variants[0] ?? null;
}

/** @param {Variant | null | undefined} v */
const variantKey = (v) => `${text(v?.repo_id)}\u0000${text(v?.filename)}\u0000${text(v?.quant)}`;

/**
 * The chosen variant after the variants changed: kept while still offered (the same file of the
 * same repository), else the recommended, else the first.
 * @param {Variant | null} current @param {Variant[]} variants @param {Variant | null} recommended
 * @returns {Variant | null}
 */
export function keepVariant(current, variants, recommended) {
  if (variants.length === 0) return null;
  if (current) {
    const key = variantKey(current);
    const kept = variants.find((v) => variantKey(v) === key);
    if (kept) return kept;
  }
  return recommended ?? variants[0];
}

/** @param {Variant} v */
const isGguf = (v) => lower(v?.format) === 'gguf' || lower(v?.filename).endsWith('.gguf');

/**
 * Ollama downloads only GGUF files of a Hub repository; everything else is allowed.
 * @param {TargetKind} kind @param {any} result @param {Variant} variant
 */
export function variantAllowed(kind, result, variant) {
  return !(kind === 'ollama' && result?.source === 'huggingface' && !isGguf(variant));
}

/** @type {Record<string, string>} */
const FORMAT_NAMES = { gguf: 'GGUF', mlx: 'MLX', ollama: 'Ollama' };

/**
 * A variant's format label: its format, else read from the file name.
 * @param {Variant} v
 */
export function variantFormat(v) {
  let f = text(v?.format).trim();
  if (!f) {
    const file = lower(v?.filename);
    if (file.endsWith('.gguf')) f = 'gguf';
    else if (file.endsWith('.mlx')) f = 'mlx';
    else if (file.includes(':')) f = 'ollama';
  }
  return FORMAT_NAMES[f.toLowerCase()] ?? f;
}

/**
 * A variant's size text: its size, else a catalogue result's size text, else "Size unknown".
 * @param {Variant} v @param {any} result @param {string} locale
 */
export function variantSize(v, result, locale) {
  if (size(v?.size_bytes) > 0) return formatBytes(/** @type {number} */ (v.size_bytes));
  if (result?.source === 'ollama' && text(result?.size_text).trim()) return text(result.size_text).trim();
  return lookupMessage(locale, 'sizeUnknown');
}

// ---- Names ----

/**
 * The name a provider pulls a result by.
 * @param {any} result @param {string} providerId
 */
export function pullNameFor(result, providerId) {
  const name = text(result?.name);
  const pull = text(result?.pull_name);
  if (providerId === 'ollama') {
    if (result?.source === 'ollama') return pull || `${name}:latest`;
    return pull || name;
  }
  if (providerId === 'lmstudio') return name;
  return pull || name;
}

/**
 * What a download sends: the name and, for LM Studio files, the file.
 * @param {TargetKind} kind @param {any} result @param {Variant | null} variant
 * @param {string | null | undefined} pullRepoId the details' repository to pull
 * @returns {{ name: string, filename: string | null }}
 */
export function downloadRequest(kind, result, variant, pullRepoId) {
  const repo = text(variant?.repo_id).trim() || text(pullRepoId);
  const name = text(result?.name);
  if (kind === 'ollama') {
    if (result?.source === 'huggingface') {
      const quant = text(variant?.quant);
      return { name: `${HF_SHORT_HOST}/${repo || name}${quant ? `:${quant}` : ''}`, filename: null };
    }
    return { name: text(variant?.filename) || pullNameFor(result, 'ollama'), filename: null };
  }
  if (!variant) return { name: repo || name, filename: null };
  const file = text(variant.filename);
  const repositoryPath = !/\.(gguf|mlx)$/i.test(file) && file.includes('/');
  if ((repo && file === repo) || repositoryPath) return { name: repo || file, filename: null };
  return { name: repo || name, filename: file };
}

// ---- Installed ----

/**
 * @param {any[]} models the snapshot's models @param {string} providerId @param {string} name
 */
export function nameInstalled(models, providerId, name) {
  const wanted = lower(name);
  return models.some((m) => m?.provider === providerId && lower(m.name) === wanted);
}

/**
 * Whether a variant is installed on a target: by its download name for Ollama, by its file
 * for LM Studio.
 * @param {any[]} models @param {Target | null} target @param {any} result @param {Variant} variant
 */
export function variantInstalled(models, target, result, variant) {
  if (!target) return false;
  const name = target.kind === 'ollama' ? downloadRequest('ollama', result, variant, null).name : text(variant?.filename);
  return name !== '' && nameInstalled(models, target.id, name);
}

/**
 * Whether a result is installed on a provider: a model whose name (or its part before ":")
 * is one of the result's names, each also cut before ":" and with ":latest".
 * @param {any[]} models @param {string} providerId @param {any} result
 */
export function resultInstalled(models, providerId, result) {
  const names = new Set();
  for (const n of [result?.name, result?.pull_name, pullNameFor(result, providerId)]) {
    const v = lower(n);
    if (!v) continue;
    names.add(v);
    names.add(cut(v));
    names.add(`${cut(v)}:latest`);
  }
  return models.some((m) => m?.provider === providerId && (names.has(lower(m.name)) || names.has(cut(lower(m.name)))));
}

/**
 * Whether a search row counts as installed: on the first of its downloading kinds, taken as
 * the provider of that name, where it is.
 * @param {any[]} models @param {any} result
 */
export function rowInstalled(models, result) {
  const via = Array.isArray(result?.pullable_via) ? result.pullable_via : [];
  return via.some((/** @type {unknown} */ k) => (k === 'ollama' || k === 'lmstudio') && resultInstalled(models, k, result));
}

/**
 * The newest job of a result: on a current target of a kind that can download it, for one of
 * its names.
 * @param {Record<string, any>} jobs @param {any} result @param {Target[]} targets
 */
export function jobOfResult(jobs, result, targets) {
  const via = Array.isArray(result?.pullable_via) ? result.pullable_via : [];
  let newest = null;
  for (const job of Object.values(jobs ?? {})) {
    const target = targets.find((t) => t.id === job?.provider);
    if (!target || !via.includes(target.kind)) continue;
    const names = [result?.name, result?.pull_name, pullNameFor(result, target.kind)].map(lower).filter((n) => n !== '');
    const model = lower(job.model);
    if (!names.includes(model) && !names.includes(cut(model))) continue;
    if (newest === null || text(job.updated_at) > text(newest.updated_at)) newest = job;
  }
  return newest;
}

/**
 * A download may start: a connected target chosen, no active or finished job, the variant not
 * installed there and allowed for it.
 * @param {{ target: Target | null, job: any, installed: boolean, allowed: boolean }} s
 */
export function mayDownload(s) {
  const state = jobState(s.job);
  return Boolean(s.target?.connected) && state !== 'active' && state !== 'completed' && !s.installed && s.allowed;
}

// ---- Capabilities, dates, tags ----

/** @typedef {{ key: string, icon: string, label: string }} Capability */

/** @type {{ key: string, icon: string, label: string, test: (t: string, p: string, tags: string[]) => boolean }[]} */
const CAPABILITIES = [
  { key: 'reasoning', icon: 'R', label: 'capReasoning', test: (t) => /\b(reasoning|deepseek-r1|deepseek-r|phi-?4|qwq|o1-|r1)\b/.test(t) },
  { key: 'thinking', icon: 'T', label: 'capThinking', test: (t) => /\b(thinking|think\b|chain.of.thought|cot\b)\b/.test(t) },
  {
    key: 'tools',
    icon: 'Fn',
    label: 'capTools',
    test: (t, _p, tags) => /\b(tool|function.call|command-?r|hermes|functioncalling)\b/.test(t) || tags.some((g) => g.includes('tool'))
  },
  {
    key: 'vision',
    icon: 'Vi',
    label: 'capVision',
    test: (t, p) =>
      p === 'image-text-to-text' ||
      p === 'visual-question-answering' ||
      /\b(llava|vl-|vision|multimodal|moondream|qwen2\.?5vl|minicpm-v)\b/.test(t)
  },
  {
    key: 'image',
    icon: 'Im',
    label: 'capImage',
    test: (t, p) => p === 'text-to-image' || p === 'image-to-image' || /\b(sdxl|stable-diffusion|flux|diffusion|dall-?e)\b/.test(t)
  },
  { key: 'voice', icon: 'Au', label: 'capVoice', test: (t) => /\b(voice|tts|whisper|speech|parler|audio|bark)\b/.test(t) },
  { key: 'media', icon: 'Md', label: 'capMedia', test: (t) => /\b(video|media|music|omni|gemini)\b/.test(t) },
  {
    key: 'embeddings',
    icon: 'Em',
    label: 'capEmbeddings',
    test: (t, p) => p.includes('embed') || /\b(embed|embedding|nomic-embed|mxbai-embed)\b/.test(t)
  }
];

/**
 * The capabilities a result's name, description, task, tags and formats suggest, in display
 * order; `label` is the message key.
 * @param {any} result
 * @returns {Capability[]}
 */
export function capabilitiesOf(result) {
  const tags = Array.isArray(result?.tags) ? result.tags.map(lower) : [];
  const formats = Array.isArray(result?.formats) ? result.formats.map(text) : [];
  const all = [text(result?.name), text(result?.description), text(result?.pipeline_tag), ...tags, ...formats]
    .join(' ')
    .toLowerCase();
  const p = lower(result?.pipeline_tag);
  return CAPABILITIES.filter((c) => c.test(all, p, tags)).map(({ key, icon, label }) => ({ key, icon, label }));
}

/**
 * A date as "Mar 5, 2025 (3mo ago)" in the dashboard's locale; a text that is no date unchanged.
 * @param {string | null | undefined} value @param {string} locale @param {number} [now]
 */
export function formatDate(value, locale, now = Date.now()) {
  const t = text(value);
  const at = Date.parse(t);
  if (Number.isNaN(at)) return t;
  const date = new Date(at).toLocaleDateString(locale === 'tr' ? 'tr-TR' : 'en-US', {
    year: 'numeric',
    month: 'short',
    day: 'numeric'
  });
  return `${date} (${relativeTime(t, locale, now)})`;
}

/**
 * Up to three tags, then "+n" for the rest.
 * @param {unknown} tags @param {string} locale
 */
export function tagsSummary(tags, locale) {
  const list = Array.isArray(tags) ? tags.map(text).filter((t) => t !== '') : [];
  const head = list.slice(0, 3).join(', ');
  return list.length > 3 ? `${head}, ${formatMessage(locale, 'moreTags', { count: list.length - 3 })}` : head;
}
