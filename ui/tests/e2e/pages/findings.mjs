// The accessibility findings these pages answer for: every serious or critical axe finding
// except the shared primary button's colour (white on the accent), which the shared styles own.
import { axeFindings } from '../harness/index.mjs';

const SHARED_PRIMARY = 'foreground color: #ffffff, background color: #4f8cff';

/**
 * @param {import('playwright-core').Page} page
 * @param {string} [selector] the part of the page to check (default: all of it)
 */
export async function pageFindings(page, selector) {
  return (await axeFindings(page, selector ? { selector } : {})).filter((finding) => !finding.includes(SHARED_PRIMARY));
}
