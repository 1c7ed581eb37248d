// What the home page and the models page keep around their model list: the load settings being
// edited per model, the last load reply per model, the page alert, the model waiting for its
// delete confirmation and the docked settings panel's width.
import { deleteFlow } from './flows.js';
import { baseLoadSettings, effectiveLoadSettings } from './loadSettings.js';
import { PANEL_WIDTH, clampTo, trackDrag } from './panelSizes.js';

/** @typedef {import('../types.js').ModelRecord} ModelRecord */

/**
 * @typedef {object} ModelPageOptions
 * @property {() => string} locale
 * @property {() => import('../types.js').Settings | null} settings the saved settings, read at each use
 * @property {(model: ModelRecord) => void} onDeleted after a delete went through
 * @property {(model: ModelRecord) => void} [onUnloaded] after an unload went through, its edits reset
 */

export class ModelPage {
  /** @type {Record<string, import('./loadSettings.js').LoadSettings>} */
  edits = $state({});
  /** @type {Record<string, string>} */
  lastResults = $state({});
  alert = $state('');
  /** @type {ModelRecord | null} */
  toDelete = $state(null);
  panelWidth = $state(PANEL_WIDTH.initial);

  #options;

  /** @param {ModelPageOptions} options */
  constructor(options) {
    this.#options = options;
    const page = this;
    /** @type {import('./flows.js').FlowHooks} */
    this.hooks = {
      get locale() {
        return options.locale();
      },
      setAlert: (text) => (page.alert = text),
      onLoadResult: (id, text) => (page.lastResults[id] = text),
      onUnloaded: (model) => {
        page.resetEdits(model);
        options.onUnloaded?.(model);
      }
    };
  }

  /** The settings a load of the model uses: its edits over its saved or reported ones. */
  effective = (/** @type {ModelRecord} */ model) =>
    effectiveLoadSettings(model, this.#options.settings(), this.edits[model.id] ?? null);

  resetEdits = (/** @type {ModelRecord} */ model) => {
    this.edits[model.id] = baseLoadSettings(model, this.#options.settings());
  };

  /** Deletes the model waiting for confirmation; the dialog closes first. */
  confirmDelete = async () => {
    const model = this.toDelete;
    this.toDelete = null;
    if (!model) return;
    await deleteFlow(model, {
      locale: this.#options.locale(),
      setAlert: this.hooks.setAlert,
      onDeleted: this.#options.onDeleted
    });
  };

  /** Resizes the docked settings panel by dragging its left edge. */
  startPanelResize = (/** @type {PointerEvent} */ e) => {
    const start = this.panelWidth;
    trackDrag(e, (dx) => (this.panelWidth = clampTo(start - dx, PANEL_WIDTH)));
  };
}
