// The load dialog's list: which installed models it offers.
import { actionsSupported } from './modelInfo.js';

/**
 * The models the load dialog offers: installed, not loaded, held by a provider that can load them
 * (OpenAI-compatible custom providers cannot: their models are reachable only through the
 * gateway), and, for a search that is not blank, whose name or provider contains it (either case).
 * @param {any[]} models the installed models
 * @param {any} status the StatusSnapshot (its `custom` map tells which custom providers load)
 * @param {string} search
 * @returns {any[]}
 */
export function loadChoices(models, status, search) {
  const q = search.trim().toLowerCase();
  return models.filter(
    (m) =>
      !m?.loaded &&
      actionsSupported(m, status) &&
      (q === '' || String(m.name).toLowerCase().includes(q) || String(m.provider).toLowerCase().includes(q))
  );
}
