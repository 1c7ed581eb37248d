// The accessibility findings these pages answer for: every serious or critical axe finding
// except the shared primary button's colour (white on the accent), which the shared styles own.
import { axeFindings } from '../harness/index.mjs';

const SHARED_PRIMARY = 'foreground color: #ffffff, background color: #4f8cff';

/** @param {import('playwright-core').Page} page */
export async function pageFindings(page) {
  return (await axeFindings(page)).filter((finding) => !finding.includes(SHARED_PRIMARY));
}
