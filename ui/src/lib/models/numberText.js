// Numbers as the panel shows them. Providers keep many settings as 32-bit floats and report them
// widened to 64 bits, so 1.1 arrives as 1.100000023841858: such a value is shown in the shortest
// form that reads back as the same 32-bit float.

/**
 * The shortest decimal that is the same 32-bit float as `v`, when `v` is exactly a 32-bit
 * float; any other value (a typed 0.7, an integer, a non-number) is returned unchanged.
 * @template T
 * @param {T} v
 * @returns {T | number}
 */
export function shortFloat(v) {
  if (typeof v !== 'number' || !Number.isFinite(v) || Number.isInteger(v)) return v;
  if (Math.fround(v) !== v) return v;
  // Nine significant digits always single out a 32-bit float.
  for (let digits = 1; digits < 9; digits++) {
    const candidate = Number(v.toPrecision(digits));
    if (Math.fround(candidate) === v) return candidate;
  }
  return Number(v.toPrecision(9));
}

/**
 * A value as JSON with two-space indentation, every number in its short form.
 * @param {unknown} value
 */
export const jsonText = (value) => JSON.stringify(value, (_key, v) => shortFloat(v), 2);
