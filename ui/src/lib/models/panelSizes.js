// Sizes the user drags: the docked settings panel's width and the developer log's height.

export const PANEL_WIDTH = { initial: 360, min: 320, max: 480 };
export const LOGS_HEIGHT = { initial: 220, min: 120, max: 560 };

/** @param {number} v @param {{ min: number, max: number }} range */
export const clampTo = (v, range) => Math.min(range.max, Math.max(range.min, v));

/**
 * The developer log's height from its stored text: 220 when absent or not a number.
 * @param {string | null} stored
 */
export function logsHeightFrom(stored) {
  const v = stored === null || stored.trim() === '' ? Number.NaN : Number(stored);
  return Number.isFinite(v) ? clampTo(v, LOGS_HEIGHT) : LOGS_HEIGHT.initial;
}

/**
 * Follows a pointer drag from a press: `onMove` gets the travel since the press, `onEnd` runs at
 * release. Listens on the window so the drag keeps going outside the handle.
 * @param {PointerEvent} press
 * @param {(dx: number, dy: number) => void} onMove
 * @param {() => void} [onEnd]
 */
export function trackDrag(press, onMove, onEnd) {
  press.preventDefault();
  const x0 = press.clientX;
  const y0 = press.clientY;
  /** @param {PointerEvent} e */
  const move = (e) => onMove(e.clientX - x0, e.clientY - y0);
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    window.removeEventListener('pointercancel', up);
    onEnd?.();
  };
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
  window.addEventListener('pointercancel', up);
}
