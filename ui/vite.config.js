import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

// The application's version has one source, the repository's VERSION file, which CMake reads too.
const versionFile = fileURLToPath(new URL('../VERSION', import.meta.url));
const version = readFileSync(versionFile, 'utf8').trim();
if (!/^\d+\.\d+\.\d+$/.test(version)) {
  throw new Error(`VERSION must hold a version such as 1.2.3, not ${JSON.stringify(version)}`);
}

// The update host, a build setting shared with the shell's updater (CMake's LUMIVANE_UPDATE_HOST,
// passed by make from the same environment variable). Empty: the dashboard fetches no release
// description.
const updateHost = (process.env.LUMIVANE_UPDATE_HOST ?? '').trim();
if (updateHost !== '' && !/^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$/.test(updateHost)) {
  throw new Error(`LUMIVANE_UPDATE_HOST must be a host name (with an optional port), not ${JSON.stringify(updateHost)}`);
}

export default defineConfig({
  plugins: [sveltekit()],
  define: { __APP_VERSION__: JSON.stringify(version), __UPDATE_HOST__: JSON.stringify(updateHost) },
  server: { port: 1420, strictPort: true }
});
