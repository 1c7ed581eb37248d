// Saving the main window's size: 800 ms after the last resize, the window's inner size (physical
// pixels) divided by its scale factor, with the maximized flag, goes to `save_window_size`.
import { COMMANDS } from '../bridge.js';

export const SAVE_WINDOW_SIZE_DELAY_MS = 800;

/**
 * @param {object} deps
 * @param {(command: string, args?: object) => Promise<any>} deps.invoke  the shell's commands
 * @param {(fn: () => void, ms: number) => unknown} [deps.setTimeout]
 * @param {(id: unknown) => void} [deps.clearTimeout]
 */
export function createWindowSizeSaver({
  invoke,
  setTimeout: later = (fn, ms) => setTimeout(fn, ms),
  clearTimeout: cancel = (id) => clearTimeout(/** @type {any} */ (id))
}) {
  /** @type {unknown} */
  let timer = null;
  let stopped = false;

  async function save() {
    timer = null;
    try {
      const [size, scale, maximized] = await Promise.all([
        invoke(COMMANDS.windowInnerSize),
        invoke(COMMANDS.windowScaleFactor),
        invoke(COMMANDS.windowIsMaximized)
      ]);
      const factor = Number(scale) > 0 ? Number(scale) : 1;
      const width = Number(size?.width) / factor;
      const height = Number(size?.height) / factor;
      if (stopped || !Number.isFinite(width) || !Number.isFinite(height)) return;
      await invoke(COMMANDS.saveWindowSize, { width, height, maximized: maximized === true });
    } catch {
      // Window-size saves are best effort.
    }
  }

  return {
    /** A resize event: restarts the 800 ms timer. */
    onResize() {
      if (stopped) return;
      if (timer !== null) cancel(timer);
      timer = later(() => void save(), SAVE_WINDOW_SIZE_DELAY_MS);
    },
    /** The layout goes: the pending save goes with it. */
    destroy() {
      stopped = true;
      if (timer !== null) cancel(timer);
      timer = null;
    }
  };
}
