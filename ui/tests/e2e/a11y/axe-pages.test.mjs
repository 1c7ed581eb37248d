// axe-core over every built page, in the dark and the light theme: no serious or critical
// finding, on the page as it opens and in each of its states (open dialogs, docked panel). A page
// added to the dashboard is covered by adding a row to PAGES.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { axeFindings } from '../harness/index.mjs';
import { startA11yFixture } from './setup.mjs';

/** @typedef {import('playwright-core').Page} Page */
/**
 * A state of a page: `open` brings it about from the page as it opened, `close` goes back.
 * @typedef {{ name: string, open: (page: Page) => Promise<void>, close: (page: Page) => Promise<void> }} PageState
 */

/** @param {Page} page @param {string} id */
const installedRow = (page, id) => page.locator(`.model-card[data-model-id="${id}"]`);

/** Closes the open dialog with Escape. @param {Page} page @param {string} box */
async function escape(page, box) {
  await page.keyboard.press('Escape');
  await page.locator(box).waitFor({ state: 'detached' });
}

/** @param {Page} page */
async function undock(page) {
  await page.locator('.model-settings-panel .panel-close').click();
  await page.locator('.model-settings-panel').waitFor({ state: 'detached' });
}

/**
 * path: the route; ready: what shows once the page has its data (default: a heading); themes:
 * the themes the page can take in a plain browser (default both); states: what to open on it.
 * @type {{ path: string, ready?: string, themes?: ('dark' | 'light')[], states?: PageState[] }[]}
 */
const PAGES = [
  {
    path: '/',
    ready: '.loaded-model-row',
    states: [
      {
        name: 'docked settings panel',
        open: async (page) => {
          await page.locator('.loaded-model-row').first().click();
          await page.locator('.model-settings-panel .panel-body').waitFor();
        },
        close: undock
      },
      {
        name: 'load dialog',
        open: async (page) => {
          await page.getByRole('button', { name: '+ Load Model' }).click();
          await page.locator('.load-pick-entry').first().waitFor({ timeout: 10000 });
        },
        close: (page) => escape(page, '.load-dialog')
      },
      {
        name: 'load dialog, settings step',
        open: async (page) => {
          await page.getByRole('button', { name: '+ Load Model' }).click();
          await page.locator('.load-pick-entry[data-model-id="ollama:llama3:latest"]').click({ timeout: 10000 });
          await page.locator('.load-config').waitFor();
        },
        close: (page) => escape(page, '.load-dialog')
      }
    ]
  },
  {
    path: '/models',
    ready: '.model-card',
    states: [
      {
        name: 'docked settings panel, Info tab',
        open: async (page) => {
          await installedRow(page, 'lmstudio:qwen2.5-7b-instruct').click();
          await page.locator('.model-settings-panel').getByRole('tab', { name: 'Info' }).click();
        },
        close: undock
      },
      {
        name: 'delete confirmation',
        open: async (page) => {
          await installedRow(page, 'ollama:llama3:latest').getByRole('button', { name: 'Delete' }).click();
          await page.locator('.confirm-dialog').waitFor();
        },
        close: (page) => escape(page, '.confirm-dialog')
      },
      {
        name: 'load-error dialog',
        open: async (page) => {
          await installedRow(page, 'ollama:broken:7b').getByRole('button', { name: 'Dock' }).click();
          await page.locator('.load-error-dialog').waitFor({ timeout: 10000 });
        },
        close: (page) => escape(page, '.load-error-dialog')
      }
    ]
  },
  {
    path: '/models?tab=search',
    ready: '.search-card',
    states: [
      {
        name: 'details sidebar',
        open: async (page) => {
          await page.locator('.search-card').first().click();
          await page.locator('.search-detail-panel .detail-name').waitFor();
          await page.getByText('Loading download options…').waitFor({ state: 'detached', timeout: 20000 });
        },
        close: (page) => escape(page, '.search-detail-panel')
      }
    ]
  },
  { path: '/providers' },
  { path: '/settings' },
  { path: '/setup' },
  // In a plain browser the splash page has no shell settings to take a theme from, so it keeps
  // the stylesheet's default.
  { path: '/splash', themes: ['dark'] },
  { path: '/tray-menu', ready: '.tray-model' }
];

/** axe-core's findings once entrance animations are over (colours are measured as they stay). */
async function settledFindings(/** @type {Page} */ page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {}))
    )
  );
  return axeFindings(page);
}

describe('axe-core on every page', { concurrency: 3 }, () => {
  /** @type {Awaited<ReturnType<typeof startA11yFixture>>} */
  let fx;
  before(async () => {
    fx = await startA11yFixture();
  });
  after(async () => {
    await fx?.stop();
  });

  for (const entry of PAGES) {
    for (const theme of entry.themes ?? /** @type {const} */ (['dark', 'light'])) {
      test(`${entry.path}, ${theme} theme`, async () => {
        const page = await fx.open(entry.path, { colorScheme: theme });
        await page.locator(entry.ready ?? 'h1').first().waitFor({ timeout: 60000 });
        await page.locator('#boot-shell').waitFor({ state: 'detached' });
        if (entry.themes === undefined) {
          await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        }
        /** @type {string[]} */
        const findings = [];
        const note = (/** @type {string} */ state, /** @type {string[]} */ found) =>
          findings.push(...found.map((f) => `${state}: ${f}`));
        note('as opened', await settledFindings(page));
        for (const state of entry.states ?? []) {
          await state.open(page);
          note(state.name, await settledFindings(page));
          await state.close(page);
        }
        assert.deepEqual(findings, [], `axe-core findings:\n${findings.join('\n')}`);
        await page.context().close();
      });
    }
  }
});
