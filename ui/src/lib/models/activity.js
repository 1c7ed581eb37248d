// Which models count as active, in which order they stand, and the labels, tones, progress
// figures and tooltips of their rows. Pure functions over status records; the home page and the
// tray menu draw from them.
import { lookupMessage } from '$lib/messages.js';
import { providerLabel } from './modelInfo.js';

/** @typedef {import('../types.js').DeepPartial<import('../types.js').ModelRecord>} ModelInput  a model record, read defensively */
/** @typedef {import('../types.js').DeepPartial<import('../types.js').Settings> | null | undefined} SettingsInput */
/** @typedef {import('../types.js').DeepPartial<import('../types.js').StatusSnapshot> | null | undefined} StatusInput */

/** @param {ModelInput} model */
const phaseOf = (model) => (typeof model?.phase === 'string' ? model.phase.trim() : '');

/** @param {ModelInput} model */
const requestsOf = (model) => (Array.isArray(model?.active_requests) ? model.active_requests : []);

/** @param {unknown} v */
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** @param {ModelInput} model */
export function isActiveModel(model) {
  return Boolean(model?.processing || model?.loading || phaseOf(model) !== '' || model?.loaded);
}

/** @param {ModelInput} model */
export function activityProgressPercent(model) {
  let top = num(model?.load_percent);
  for (const r of requestsOf(model)) top = Math.max(top, num(r?.progress_percent));
  return top > 0 ? Math.round(top) : 0;
}

/** @param {ModelInput} model */
export function activityRank(model) {
  if (model?.processing) return 0;
  if (model?.loading) return 1;
  return phaseOf(model) === '' ? 3 : 2;
}

/**
 * A new list sorted by rank; equal ranks keep their input order.
 * @template {ModelInput} M
 * @param {M[]} models
 * @returns {M[]}
 */
export function sortByActivity(models) {
  return models
    .map((model, index) => ({ model, index, rank: activityRank(model) }))
    .sort((a, b) => a.rank - b.rank || a.index - b.index)
    .map((e) => e.model);
}

/** @param {StatusInput} status */
export function activeModels(status) {
  if (!status || !Array.isArray(status.models)) return [];
  return sortByActivity(status.models.filter(isActiveModel));
}

/** @param {string} locale @param {string} phase */
export function phaseLabel(locale, phase) {
  switch (phase) {
    case 'thinking':
      return lookupMessage(locale, 'thinking');
    case 'generating':
      return lookupMessage(locale, 'generating');
    case 'embedding':
      return lookupMessage(locale, 'computingEmbedding');
    case 'processing':
      return lookupMessage(locale, 'processingPrompt');
    default:
      return lookupMessage(locale, 'processing');
  }
}

const BUSY_PHASE_KEYS = new Map([
  ['thinking', 'thinking'],
  ['generating', 'generating'],
  ['embedding', 'computingEmbedding']
]);

/**
 * A busy model's badge: thinking, generating or embedding, any other phase "processing".
 * @param {string} locale @param {unknown} phase
 */
export function busyPhaseLabel(locale, phase) {
  return lookupMessage(locale, BUSY_PHASE_KEYS.get(/** @type {string} */ (phase)) ?? 'processing');
}

const LABELLED_PHASES = new Set(['thinking', 'generating', 'embedding', 'processing']);

/** @param {string} locale @param {ModelInput} model */
export function activityStatusLabel(locale, model) {
  const phase = phaseOf(model);
  if (model?.loading) return lookupMessage(locale, 'loadingState');
  if (LABELLED_PHASES.has(phase)) return phaseLabel(locale, phase);
  if (phase !== '' || model?.processing) return lookupMessage(locale, 'processing');
  if (num(model?.queue_count) > 0) return lookupMessage(locale, 'queue');
  if (model?.loaded) return lookupMessage(locale, 'trayModelLoaded');
  return '';
}

/** @param {string} locale @param {import('../types.js').DeepPartial<import('../types.js').ModelActiveRequest>} request */
export function requestPillText(locale, request) {
  const id = String(request?.id ?? '');
  const phase = typeof request?.phase === 'string' ? request.phase : '';
  const tokens = num(request?.completion_tokens);
  const percent = num(request?.progress_percent);
  if (phase === 'generating' || phase === 'thinking') {
    if (tokens > 0) {
      return `${id} ${lookupMessage(locale, 'activeGen')} ${tokens} ${lookupMessage(locale, 'genTok')}`;
    }
    return `${id} ${phaseLabel(locale, phase)}`;
  }
  if (phase === 'processing' && percent > 0) {
    return `${id} ${lookupMessage(locale, 'processingPrompt')} ${percent.toFixed(2)}%`;
  }
  if (phase === 'embedding') return `${id} ${lookupMessage(locale, 'computingEmbedding')}`;
  return `${id} ${phaseLabel(locale, phase)}`;
}

/** @param {string} locale @param {ModelInput} model */
export function activityQueueLabel(locale, model) {
  const q = num(model?.queue_count);
  if (q <= 0) return null;
  const t = Math.max(requestsOf(model).length, q + 1);
  return `${lookupMessage(locale, 'queue')} (${q}/${t})`;
}

/** @param {ModelInput} model */
export function activityTone(model) {
  const phase = phaseOf(model);
  if (model?.loading) return 'load';
  if (phase === 'thinking' || phase === 'generating') return 'active';
  if (model?.processing || phase === 'processing' || phase === 'embedding') return 'warn';
  return 'idle';
}

/** The model or one of its requests is reading the prompt, with a percent to show. */
/** @param {ModelInput} model */
function promptProgressShown(model) {
  const requests = requestsOf(model);
  return (
    Boolean(model?.loading) ||
    model?.phase === 'processing' ||
    requests[0]?.phase === 'processing' ||
    requests.some((r) => r?.phase === 'processing' && num(r?.progress_percent) > 0)
  );
}

/** @param {string} _locale @param {ModelInput} model @param {number} percent */
export function showActivityProgress(_locale, model, percent) {
  return percent > 0 && promptProgressShown(model);
}

/** @param {ModelInput} model @param {'tokens_per_sec' | 'completion_tokens'} key */
function ownOrFirstRequest(model, key) {
  const own = num(model?.[key]);
  if (own > 0) return own;
  return num(requestsOf(model)[0]?.[key]);
}

/** @param {string} locale @param {ModelInput} model */
export function activityTooltip(locale, model) {
  const parts = [String(model?.name ?? '')];
  const status = activityStatusLabel(locale, model);
  if (status) parts.push(status);
  const tps = ownOrFirstRequest(model, 'tokens_per_sec');
  if (tps > 0) parts.push(`${tps.toFixed(1)} ${lookupMessage(locale, 'tokensPerSec')}`);
  const percent = activityProgressPercent(model);
  if (percent > 0 && promptProgressShown(model)) {
    parts.push(`${percent}%`);
  } else if (model?.processing || model?.loading) {
    const tokens = ownOrFirstRequest(model, 'completion_tokens');
    const phases = [phaseOf(model), requestsOf(model)[0]?.phase];
    if (tokens > 0 && phases.some((p) => p === 'thinking' || p === 'generating')) {
      parts.push(`${tokens} ${lookupMessage(locale, 'genTok')}`);
    }
  }
  const queue = activityQueueLabel(locale, model);
  if (queue !== null) parts.push(queue);
  return parts.join(' · ');
}

/**
 * @param {string} locale @param {ModelInput} model @param {SettingsInput} settings
 */
export function activityRowView(locale, model, settings) {
  const requests = requestsOf(model);
  const pills = requests.length >= 2;
  const progressPercent = activityProgressPercent(model);
  return {
    name: String(model?.name ?? ''),
    status: activityStatusLabel(locale, model),
    statusTone: activityTone(model),
    progressPercent,
    showProgress: showActivityProgress(locale, model, progressPercent),
    tokensPerSec: ownOrFirstRequest(model, 'tokens_per_sec'),
    completionTokens: ownOrFirstRequest(model, 'completion_tokens'),
    providerLabel: providerLabel(model?.provider, settings),
    queueLabel: pills ? null : activityQueueLabel(locale, model),
    showRequestPills: pills,
    requestPills: pills ? requests.map((r) => requestPillText(locale, r)) : [],
    tooltip: activityTooltip(locale, model)
  };
}

/**
 * The home page's active list: the active models, plus the model whose load this dashboard
 * just started when the snapshot does not count it active yet, ordered by activity.
 * @template {ModelInput} M
 * @param {{ models?: M[] } | null | undefined} status @param {Partial<import('../stores.js').ModelOp> | null} modelOp the in-flight record or null
 * @returns {M[]}
 */
export function homeActiveModels(status, modelOp) {
  const all = Array.isArray(status?.models) ? status.models : [];
  const list = all.filter(isActiveModel);
  if (modelOp?.op === 'load' && !list.some((m) => m.id === modelOp.modelId)) {
    const record = all.find((m) => m.id === modelOp.modelId);
    if (record) list.push({ ...record, loading: true, load_percent: record.load_percent ?? 0 });
  }
  return sortByActivity(list);
}
