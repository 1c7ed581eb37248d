// The accessibility findings of these pages: every serious or critical axe finding, after the
// entrance animations are over (colours are measured as they stay).
import { axeFindings } from '../harness/index.mjs';

/**
 * @param {import('playwright-core').Page} page
 * @param {string} [selector] the part of the page to check (default: all of it)
 */
export async function pageFindings(page, selector) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {}))
    )
  );
  return axeFindings(page, selector ? { selector } : {});
}
