// Accessibility checks with axe-core, run inside the page. The dashboard must have no serious or
// critical finding on any page, in either theme.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
let axeSource = null;

/**
 * Runs axe-core on the page (or on `selector` in it) and returns the findings at the given
 * impacts, each as "<rule>: <target> (<summary>)" so a failing assertion says what to mend.
 * @param {import('playwright-core').Page} page
 * @param {{ selector?: string, impacts?: string[] }} [options]
 * @returns {Promise<string[]>}
 */
export async function axeFindings(page, options = {}) {
  axeSource ??= readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const impacts = options.impacts ?? ['serious', 'critical'];
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async (selector) => {
    const result = await window.axe.run(selector ?? document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary ?? '' }))
    }));
  }, options.selector ?? null);
  const found = [];
  for (const v of violations) {
    if (!impacts.includes(v.impact)) continue;
    for (const n of v.nodes) found.push(`${v.id}: ${n.target} (${n.summary.replace(/\s+/g, ' ').trim()})`);
  }
  return found;
}
