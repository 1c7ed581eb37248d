// The dashboard built with a test update host ("updates.test"), served by a copy of the real
// server whose static directory is that build. The C++ build makes it in <build dir>/ui-update-test
// (the ui_update_test target, redone only when the dashboard's sources change).
import { copyFileSync, existsSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

export const TEST_UPDATE_HOST = 'updates.test';
export const RELEASE_URL = `https://${TEST_UPDATE_HOST}/lumivane/releases/latest.json`;

/**
 * Lays out a binary whose static directory is the dashboard built with the test update host.
 * Returns the binary's path and a cleanup.
 */
export function prepareUpdateHostBinary() {
  const binary = process.env.LUMIVANE_BIN;
  if (!binary) throw new Error('LUMIVANE_BIN names the lumivane binary');
  const out = join(dirname(resolve(binary)), 'ui-update-test');
  if (!existsSync(join(out, 'index.html')))
    throw new Error(`${out} is missing: the build makes it (make build, or the ui_update_test target)`);
  // The server takes its static files from "ui" beside its executable (resolved through
  // /proc/self/exe, so the executable is copied, not linked).
  const dir = mkdtempSync(join(tmpdir(), 'lumivane-update-host-'));
  const copy = join(dir, 'lumivane');
  copyFileSync(binary, copy);
  symlinkSync(out, join(dir, 'ui'));
  return { binary: copy, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}
