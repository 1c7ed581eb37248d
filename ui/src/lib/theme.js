// The theme: the preference (dark, light or system), the theme it resolves to, and its
// application to the document's root element.
import { writable } from 'svelte/store';

/** @type {import('svelte/store').Writable<'dark' | 'light' | 'system' | string>} */
export const themeStore = writable('system');
/** @type {import('svelte/store').Writable<'dark' | 'light'>} */
export const resolvedThemeStore = writable('dark');

const LIGHT_QUERY = '(prefers-color-scheme: light)';

function lightQuery() {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' ? window.matchMedia(LIGHT_QUERY) : null;
}

/** @param {string} preference @returns {'dark' | 'light'} */
export function resolveTheme(preference) {
  if (preference === 'dark' || preference === 'light') return preference;
  return lightQuery()?.matches ? 'light' : 'dark';
}

/** @param {string} preference */
export function applyTheme(preference) {
  const resolved = resolveTheme(preference);
  if (typeof document !== 'undefined') {
    document.documentElement.setAttribute('data-theme', resolved);
    document.documentElement.setAttribute('data-theme-pref', preference);
  }
  resolvedThemeStore.set(resolved);
}

/** Applies every theme preference as it comes, following the system while it is "system". */
export function watchTheme() {
  /** @type {(() => void) | null} */
  let stopQuery = null;
  const stopStore = themeStore.subscribe((preference) => {
    stopQuery?.();
    stopQuery = null;
    applyTheme(preference);
    const query = preference === 'system' ? lightQuery() : null;
    if (query) {
      const onChange = () => applyTheme(preference);
      query.addEventListener('change', onChange);
      stopQuery = () => query.removeEventListener('change', onChange);
    }
  });
  return () => {
    stopStore();
    stopQuery?.();
    stopQuery = null;
  };
}

/** dark → light → system → dark. @param {string} preference */
export function nextTheme(preference) {
  if (preference === 'dark') return 'light';
  if (preference === 'light') return 'system';
  return 'dark';
}
