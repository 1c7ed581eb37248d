// The shell's navigation: the rail's entries, which one is active, and each section's
// sub-navigation items. Pure functions over the page's URL and the settings record.
import { providerIds, providerLabel, providerPageUrl, selectedProvider } from './providers.js';

/** Rail entries, in order: address, message key of the title, icon. */
export const NAV_ENTRIES = [
  { href: '/', key: 'dashboard', icon: '◈' },
  { href: '/models', key: 'modelsNav', icon: '▣' },
  { href: '/providers', key: 'providers', icon: '◎' },
  { href: '/settings', key: 'settings', icon: '⚙' }
];

/** The settings page's sections, in order, with their label keys. */
export const SETTINGS_SECTIONS = [
  { id: 'general', key: 'settingsGeneral' },
  { id: 'startup', key: 'settingsStartupExit' },
  { id: 'network', key: 'settingsNetworkApi' },
  { id: 'models', key: 'modelDefaults' },
  { id: 'updates', key: 'updatesSection' }
];

/** Names the settings page accepts in the URL fragment for its sections. */
const SECTION_ALIASES = /** @type {Record<string, string>} */ ({
  appearance: 'general',
  launch: 'startup',
  exit: 'startup',
  defaults: 'models'
});

const sectionIds = SETTINGS_SECTIONS.map((s) => s.id);

/**
 * The settings section a URL names: the query value `s`, else the fragment, else a fragment
 * alias, else "general".
 * @param {string | null | undefined} query
 * @param {string} fragment
 */
export function resolveSettingsSection(query, fragment) {
  const q = (query ?? '').trim();
  if (sectionIds.includes(q)) return q;
  const f = (fragment ?? '').replace(/^#/, '').trim();
  if (sectionIds.includes(f)) return f;
  if (Object.hasOwn(SECTION_ALIASES, f)) return SECTION_ALIASES[f];
  return 'general';
}

/** The settings page's address for a section. */
export function settingsSectionUrl(/** @type {string} */ id) {
  return `/settings?s=${id}`;
}

/** "/" is active only on "/"; the others on any path that starts with their address. */
export function isNavActive(/** @type {string} */ href, /** @type {string} */ path) {
  return href === '/' ? path === '/' : path.startsWith(href);
}

/** The current section: the first active entry, else the first entry. */
export function currentSection(/** @type {string} */ path) {
  return NAV_ENTRIES.find((entry) => isNavActive(entry.href, path)) ?? NAV_ENTRIES[0];
}

/**
 * The sub-navigation items of the section that a URL belongs to. Each item has an address, a
 * label (a message key, or a text for provider names) and whether it is active.
 * @param {URL} url
 * @param {import('../types.js').DeepPartial<import('../types.js').Settings> | null | undefined} settings
 * @param {Storage | null} [storage]
 * @returns {{ href: string, key?: string, label?: string, active: boolean }[]}
 */
export function subnavItems(url, settings, storage) {
  const section = currentSection(url.pathname);
  const params = url.searchParams;
  switch (section.href) {
    case '/models': {
      const search = params.get('tab') === 'search';
      return [
        { href: '/models?tab=installed', key: 'tabInstalled', active: !search },
        { href: '/models?tab=search', key: 'tabSearch', active: search }
      ];
    }
    case '/providers': {
      if (!settings) return [];
      const ids = providerIds(settings);
      const selected = storage === undefined ? selectedProvider(url, ids) : selectedProvider(url, ids, storage);
      return ids.map((id) => ({
        href: providerPageUrl(id),
        label: providerLabel(settings, id),
        active: id === selected
      }));
    }
    case '/settings': {
      const active = resolveSettingsSection(params.get('s'), url.hash);
      return SETTINGS_SECTIONS.map((s) => ({ href: settingsSectionUrl(s.id), key: s.key, active: s.id === active }));
    }
    default:
      return [];
  }
}
