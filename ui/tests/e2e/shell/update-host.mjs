// The dashboard built with a test update host ("updates.test"), served by a copy of the real
// server whose static directory is that build. The build goes to <build dir>/ui-update-test and
// is redone only when the dashboard's sources change (scripts/ui-build's fingerprint).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const TEST_UPDATE_HOST = 'updates.test';
export const RELEASE_URL = `https://${TEST_UPDATE_HOST}/lumivane/releases/latest.json`;

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../../../..');

/**
 * Builds the dashboard with the test update host (when its sources changed) and lays out a
 * binary whose static directory is that build. Returns the binary's path and a cleanup.
 */
export function prepareUpdateHostBinary() {
  const binary = process.env.LUMIVANE_BIN;
  if (!binary) throw new Error('LUMIVANE_BIN names the lumivane binary');
  const out = join(dirname(resolve(binary)), 'ui-update-test');
  execFileSync('bash', [join(root, 'scripts/ui-build')], {
    env: { ...process.env, LUMIVANE_UPDATE_HOST: TEST_UPDATE_HOST, LUMIVANE_UI_OUT: out },
    stdio: ['ignore', 'ignore', 'inherit']
  });
  // The server takes its static files from "ui" beside its executable (resolved through
  // /proc/self/exe, so the executable is copied, not linked).
  const dir = mkdtempSync(join(tmpdir(), 'lumivane-update-host-'));
  const copy = join(dir, 'lumivane');
  copyFileSync(binary, copy);
  symlinkSync(out, join(dir, 'ui'));
  return { binary: copy, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}
