import { basename } from 'node:path';
import adapter from '@sveltejs/adapter-static';

// A build for tests with other build settings (such as an update host) goes to a directory of its
// own, given by LUMIVANE_UI_OUT, with a working directory of its own (inside ui/, where the
// packages resolve), so the default build is untouched.
const out = process.env.LUMIVANE_UI_OUT || 'build';
const workDir = process.env.LUMIVANE_UI_OUT ? `.svelte-kit-${basename(out)}` : '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // Every route is prerendered as a document of its own; any other path gets the fallback.
    adapter: adapter({ pages: out, assets: out, fallback: '200.html', strict: true }),
    outDir: workDir,
    // Documents reference their assets relative to themselves ("./_app/..."), so the same
    // build works from the local server and from the desktop shell's own scheme.
    paths: { relative: true },
    // The router compares its build stamp with /_app/version.json once an hour (and when the
    // window comes back), and loads a page in full when a navigation fails on a new build.
    version: { pollInterval: 3_600_000 }
  }
};

export default config;
