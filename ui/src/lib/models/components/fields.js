// Number boxes of the load controls: a typed number is taken as typed, an emptied box gives 0.

/** @param {Event} e */
export function typedNumber(e) {
  const input = /** @type {HTMLInputElement} */ (e.currentTarget);
  if (input.value.trim() === '') return 0;
  const v = Number(input.value);
  return Number.isFinite(v) ? v : 0;
}
