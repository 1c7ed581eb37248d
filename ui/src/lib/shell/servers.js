// The servers panel's rows (the Lumivane server, Ollama, LM Studio) and its copied mark.

/** Shown where an address is not known yet. */
export const NO_URL = '—';
/** How long a copied row keeps its mark. */
export const COPIED_MARK_MS = 1500;

/**
 * @typedef {object} ServerRow
 * @property {'bridge' | 'ollama' | 'lmstudio'} key
 * @property {string} labelKey  message key of the label
 * @property {string} url  the address, or "—"
 * @property {boolean} online
 * @property {string} statusKey  message key of the status text
 */

/** Status text of a provider row. */
function providerStatusKey(/** @type {import('../types.js').DeepPartial<import('../types.js').ProviderStatus> | null | undefined} */ provider, /** @type {boolean} */ haveStatus) {
  if (!haveStatus) return 'statusStopped';
  if (!provider?.enabled) return 'disabled';
  return provider?.connected ? 'statusRunning' : 'statusStopped';
}

function textOr(/** @type {unknown} */ value) {
  return typeof value === 'string' && value !== '' ? value : NO_URL;
}

/**
 * The three rows, always in this order; custom providers are not listed.
 * @param {import('../types.js').DeepPartial<import('../types.js').Settings> | null | undefined} settings  the settings record, or null
 * @param {import('../types.js').DeepPartial<import('../types.js').StatusSnapshot> | null | undefined} status  the status snapshot, or null
 * @param {string} bridgeUrl  the bridge address a client on this machine should use
 * @returns {ServerRow[]}
 */
export function serverRows(settings, status, bridgeUrl) {
  const haveStatus = status != null;
  /** @param {'ollama' | 'lmstudio'} key */
  const providerRow = (key) => {
    const provider = status?.[key];
    return {
      key,
      labelKey: key,
      url: settings ? textOr(settings[`${key}_url`]) : NO_URL,
      online: haveStatus && provider?.enabled === true && provider?.connected === true,
      statusKey: providerStatusKey(provider, haveStatus)
    };
  };
  return [
    {
      key: 'bridge',
      labelKey: 'lumivaneServer',
      url: settings ? textOr(bridgeUrl) : NO_URL,
      online: true,
      statusKey: 'statusRunning'
    },
    providerRow('ollama'),
    providerRow('lmstudio')
  ];
}

/**
 * The copied mark: one row at a time, cleared 1,500 ms after the copy that put it there. Copying
 * the marked row again does not extend it; copying another row moves it, and the earlier timer
 * then leaves the new mark alone.
 * @param {object} options
 * @param {(key: string | null) => void} options.onChange
 * @param {(text: string) => Promise<unknown>} [options.writeText]  the clipboard
 * @param {(fn: () => void, ms: number) => unknown} [options.setTimeout]
 */
export function createCopyMark({ onChange, writeText, setTimeout: later = (fn, ms) => setTimeout(fn, ms) }) {
  /** @type {string | null} */
  let copied = null;
  // Which marking a timer belongs to: a timer clears only the mark it was started for.
  let marking = 0;
  const write = writeText ?? ((/** @type {string} */ text) => navigator.clipboard.writeText(text));
  return {
    /** Copies a row's address; "—" and empty addresses do nothing, clipboard failures are ignored. */
    async copy(/** @type {string} */ key, /** @type {string} */ url) {
      if (!url || url === NO_URL) return;
      try {
        await write(url);
      } catch {
        return;
      }
      if (copied === key) return;
      copied = key;
      const mine = ++marking;
      onChange(copied);
      later(() => {
        if (marking === mine) {
          copied = null;
          onChange(null);
        }
      }, COPIED_MARK_MS);
    },
    get copied() {
      return copied;
    }
  };
}
