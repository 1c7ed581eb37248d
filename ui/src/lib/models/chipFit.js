// How many chips of a row fit in one line next to the "+n" badge.

/**
 * Chips are taken from the first while the used width, the gap before the chip (none before the
 * first), the chip and, while further chips remain, the badge's reserve fit the row. Without
 * measurements or without a row width every chip counts as fitting.
 * @param {number[] | null} widths measured chip widths, in order
 * @param {number} rowWidth
 * @param {{ gap: number, reserve: number }} spacing
 */
export function fittingChipCount(widths, rowWidth, { gap, reserve }) {
  if (!widths || rowWidth <= 0) return widths?.length ?? 0;
  let used = 0;
  let count = 0;
  for (let i = 0; i < widths.length; i++) {
    const step = (i > 0 ? gap : 0) + widths[i];
    const more = i < widths.length - 1 ? reserve : 0;
    if (used + step + more > rowWidth) break;
    used += step;
    count += 1;
  }
  return count;
}
