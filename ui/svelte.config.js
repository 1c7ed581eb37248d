import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // Every route is prerendered as a document of its own; any other path gets the fallback.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: '200.html', strict: true }),
    // Documents reference their assets relative to themselves ("./_app/..."), so the same
    // build works from the local server and from the desktop shell's own scheme.
    paths: { relative: true },
    // The router compares its build stamp with /_app/version.json once an hour (and when the
    // window comes back), and loads a page in full when a navigation fails on a new build.
    version: { pollInterval: 3_600_000 }
  }
};

export default config;
