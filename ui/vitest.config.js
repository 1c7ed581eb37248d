import { defineConfig, mergeConfig } from 'vitest/config';
import viteConfig from './vite.config.js';

// Logic and component tests run in jsdom; components mount with Svelte's browser build.
export default mergeConfig(
  viteConfig,
  defineConfig({
    resolve: { conditions: ['browser'] },
    test: {
      environment: 'jsdom',
      // Worker threads start far faster than forked processes, and each file still gets a
      // fresh module graph and jsdom.
      pool: 'threads',
      include: ['tests/unit/**/*.test.js'],
      restoreMocks: true,
      unstubGlobals: true,
      // A bound that only catches a hang: a component test's first mount alone took 5.9 s on a
      // machine at load 56, past the default 5 s. Tests wait for events, never for time.
      testTimeout: 60_000
    }
  })
);
