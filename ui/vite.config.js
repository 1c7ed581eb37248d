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

export default defineConfig({
  plugins: [sveltekit()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: { port: 1420, strictPort: true }
});
