// Debian's Chromium driven by playwright-core (no browser download), and screenshots into the
// build directory's screens/ folder.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.LUMIVANE_CHROMIUM ?? '/usr/bin/chromium';

/**
 * Launches headless Chromium.
 * @param {{ args?: string[] }} [options] extra command-line switches
 */
export function launchBrowser(options = {}) {
  const args = [...(options.args ?? [])];
  // Chromium's sandbox refuses to run as root.
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args });
}

export function screensDir() {
  return resolve(process.env.LUMIVANE_SCREENS_DIR ?? join(import.meta.dirname, '../../../../build/screens'));
}

/**
 * Saves a screenshot of the page as <screens dir>/<name>.png and returns its path.
 * @param {import('playwright-core').Page} page
 * @param {string} name
 */
export async function screenshot(page, name) {
  const dir = screensDir();
  mkdirSync(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}
