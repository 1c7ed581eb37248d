import { describe, expect, it } from 'vitest';
import { fittingChipCount } from '$lib/models/chipFit.js';

describe('chips that fit one line', () => {
  const meta = { gap: 10, reserve: 36 };
  it.each([
    [[40, 40, 40], 200, 3], // all fit: no reserve needed after the last
    [[40, 40, 40], 139, 2], // 40 + 10 + 40 + 36 fits, the third would not leave the badge room
    [[40, 40, 40], 125, 1],
    [[120, 10], 150, 0], // the first chip plus the badge already overflow
    [[40, 40], 0, 2], // no row width yet: everything shows
    [null, 100, 0]
  ])('%j in %i px shows %i', (widths, row, count) => {
    expect(fittingChipCount(widths, row, meta)).toBe(count);
  });
});
