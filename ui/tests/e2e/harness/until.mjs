// Polling for a condition in browser tests.
import assert from 'node:assert/strict';

/**
 * Waits until `check` holds, asking every 25 ms; fails with "timed out waiting for <what>" once
 * `ms` have passed.
 * @param {() => Promise<boolean> | boolean} check
 * @param {string} what
 */
export async function until(check, what, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() >= deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
