// Keyboard and screen-reader use of the dialogs and the load controls: each dialog opens from the
// keyboard, takes focus, keeps Tab and Shift+Tab inside, and closes on Escape with focus back on
// the control that opened it; every number control has a name in Chromium's accessibility tree.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, until } from '../harness/index.mjs';
import { REFUSAL, REFUSED_MODEL, startA11yFixture } from './setup.mjs';

/** @typedef {import('playwright-core').Page} Page */

/** @param {Page} page @param {string} id */
const installedRow = (page, id) => page.locator(`.model-card[data-model-id="${id}"]`);

/**
 * path: where the opener is; opener: the control that opens the dialog; open: the keys after
 * the opener has focus; dialog: the dialog box.
 * @type {{ name: string, path: string, opener: (page: Page) => import('playwright-core').Locator,
 *   open: (page: Page) => Promise<void>, dialog: string, shot: string }[]}
 */
const DIALOGS = [
  {
    name: 'load dialog',
    path: '/',
    opener: (page) => page.getByRole('button', { name: '+ Load Model' }),
    open: async (page) => {
      await page.keyboard.press('Enter');
      // Entries are there before any Tab, so Tab has the whole pick list to go through.
      await page.locator('.load-pick-entry').first().waitFor({ timeout: 10000 });
    },
    dialog: '.load-dialog',
    shot: 'dialog-load-1280x720'
  },
  {
    name: 'delete confirmation',
    path: '/models',
    opener: (page) => installedRow(page, 'ollama:llama3:latest').getByRole('button', { name: 'Delete' }),
    open: (page) => page.keyboard.press('Enter'),
    dialog: '.confirm-dialog',
    shot: 'dialog-confirm-1280x720'
  },
  {
    name: 'load-error dialog',
    path: '/models',
    opener: (page) => installedRow(page, `ollama:${REFUSED_MODEL}`).getByRole('button', { name: 'Dock' }),
    open: (page) => page.keyboard.press('Space'),
    dialog: '.load-error-dialog',
    shot: 'dialog-load-error-1280x720'
  }
];

describe('dialogs and controls for keyboard and screen readers', () => {
  /** @type {Awaited<ReturnType<typeof startA11yFixture>>} */
  let fx;
  before(async () => {
    fx = await startA11yFixture();
  });
  after(async () => {
    await fx?.stop();
  });

  /** @param {Page} page @param {string} dialog */
  const focusInside = (page, dialog) =>
    page.evaluate((sel) => {
      const box = document.querySelector(sel);
      return box !== null && box.contains(document.activeElement);
    }, dialog);

  for (const d of DIALOGS) {
    test(`the ${d.name} takes focus, keeps Tab inside and gives focus back on Escape`, async () => {
      const page = await fx.open(d.path);
      const opener = d.opener(page);
      await opener.waitFor({ timeout: 60000 });
      await opener.focus();
      await d.open(page);
      const box = page.locator(d.dialog);
      await box.waitFor({ timeout: 10000 });
      await until(() => focusInside(page, d.dialog), `focus inside the ${d.name}`);
      await screenshot(page, d.shot);

      // Round the dialog and past its ends both ways: focus never leaves it, and every
      // control in it is reached going forward.
      const count = await box.evaluate((el) => {
        const controls = el.querySelectorAll('button:not([disabled]), input:not([disabled]), [tabindex="0"], a[href]');
        controls.forEach((c, i) => c.setAttribute('data-tab-probe', String(i)));
        return controls.length;
      });
      /** @type {Set<string>} */
      const reached = new Set();
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < count + 2; i++) {
          await page.keyboard.press(key);
          assert.ok(await focusInside(page, d.dialog), `${key} #${i + 1} left the ${d.name}`);
          const probe = await page.evaluate(() => document.activeElement?.getAttribute('data-tab-probe'));
          if (key === 'Tab' && probe) reached.add(probe);
        }
      }
      assert.equal(reached.size, count, `Tab reached ${reached.size} of the ${count} controls`);

      await page.keyboard.press('Escape');
      await box.waitFor({ state: 'detached' });
      await until(() => opener.evaluate((el) => el === document.activeElement), 'focus back on the opener');
      await page.context().close();
    });
  }

  test('the load-error dialog is described by its summary and the provider detail', async () => {
    const page = await fx.open('/models');
    const dock = DIALOGS[2].opener(page);
    await dock.waitFor({ timeout: 60000 });
    await dock.click();
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor({ timeout: 10000 });
    const described = await dialog.evaluate((el) =>
      (el.getAttribute('aria-describedby') ?? '')
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? '')
        .join(' | ')
    );
    assert.match(described, /^Failed to load model\. \| .*more system memory/);
    assert.ok(described.includes(REFUSAL.slice(0, 30)));
    await page.context().close();
  });

  /**
   * The names Chromium's accessibility tree gives the number boxes and sliders on the page.
   * @param {Page} page
   */
  async function numberControlNames(page) {
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = /** @type {{ nodes: any[] }} */ (await cdp.send('Accessibility.getFullAXTree'));
    await cdp.detach();
    return nodes
      .filter((n) => !n.ignored && ['spinbutton', 'slider'].includes(n.role?.value))
      .map((n) => `${n.role.value}: ${n.name?.value ?? ''}`);
  }

  test('every number box and slider of the settings panel and the load dialog has a name', async () => {
    const page = await fx.open('/models');
    /** @type {string[]} */
    const names = [];
    for (const id of ['ollama:llama3:latest', 'lmstudio:qwen2.5-7b-instruct']) {
      await installedRow(page, id).click({ timeout: 60000 });
      await page.locator(`.model-settings-panel[aria-label="${id.split(':').slice(1).join(':')}"]`).waitFor();
      names.push(...(await numberControlNames(page)));
    }
    await page.goto(`${fx.backend.url}/`);
    await page.getByRole('button', { name: '+ Load Model' }).click({ timeout: 60000 });
    await page.locator('.load-pick-entry[data-model-id="ollama:llama3:latest"]').click({ timeout: 10000 });
    await page.locator('.load-config').waitFor();
    names.push(...(await numberControlNames(page)));

    assert.ok(names.length >= 12, names.join('\n'));
    assert.deepEqual(names.filter((n) => n.endsWith(': ')), [], 'controls without a name');
    assert.equal(names.filter((n) => n === 'spinbutton: Context length').length, 3, names.join('\n'));
    await page.context().close();
  });
});
