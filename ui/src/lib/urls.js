// Addresses of the local server and its OpenAI-compatible bridge, worked out the way the server
// builds its network record, for when the record is missing or the settings on screen differ.
import { PUBLIC_HOSTNAME } from './bridge.js';

export const DEFAULT_PUBLIC_HOSTNAME = PUBLIC_HOSTNAME;
export const LOOPBACK_HOST = '127.0.0.1';
export const BRIDGE_PATH = '/v1';

/**
 * The origin for a scheme choice, host and port; the scheme's own default port is left out.
 * @param {boolean} tls
 * @param {string} host
 * @param {number} port
 */
export function originUrl(tls, host, port) {
  const scheme = tls ? 'https' : 'http';
  if ((tls && port === 443) || (!tls && port === 80)) return `${scheme}://${host}`;
  return `${scheme}://${host}:${port}`;
}

/**
 * The LAN host of a network record (from its LAN base URL, else its LAN bridge URL), or null.
 * @param {import('./types.js').DeepPartial<import('./types.js').NetworkInfo> | null | undefined} network
 * @returns {string | null}
 */
export function lanHostFromNetwork(network) {
  let text = network?.lan_base_url || network?.lan_bridge_url;
  if (!text || typeof text !== 'string') return null;
  if (text.endsWith(BRIDGE_PATH)) text = text.slice(0, -BRIDGE_PATH.length);
  try {
    return new URL(text).hostname || null;
  } catch {
    return null;
  }
}

/** @param {unknown} value */
function trimmed(value) {
  return typeof value === 'string' ? value.trim() : '';
}

/**
 * A copy of the network record whose addresses follow the given settings.
 * @param {import('./types.js').DeepPartial<import('./types.js').NetworkInfo> | null | undefined} network
 * @param {import('./types.js').DeepPartial<import('./types.js').Settings> | null | undefined} settings
 */
export function overlayNetworkSettings(network, settings) {
  const tls = network?.tls_available === true && settings?.tls_enabled === true;
  const lan = settings?.serve_on_lan === true;
  const host = trimmed(settings?.public_hostname) || trimmed(network?.public_hostname) || DEFAULT_PUBLIC_HOSTNAME;
  const port = network?.effective_port;
  const local = originUrl(tls, host, port);
  const lanHost = lan ? lanHostFromNetwork(network) : null;
  const lanBase = lanHost ? originUrl(tls, lanHost, port) : null;
  return {
    ...network,
    local_base_url: local,
    bridge_url: `${local}${BRIDGE_PATH}`,
    loopback_bridge_url: `${originUrl(tls, LOOPBACK_HOST, port)}${BRIDGE_PATH}`,
    lan_base_url: lanBase,
    lan_bridge_url: lanBase ? `${lanBase}${BRIDGE_PATH}` : null,
    tls_enabled: tls,
    serve_on_lan: lan,
    public_hostname: host,
    requires_auth: lan
  };
}

/** @param {import('./types.js').DeepPartial<import('./types.js').Settings> | null | undefined} settings */
function fallbackOrigin(settings) {
  const scheme = settings?.tls_enabled === true ? 'https' : 'http';
  return `${scheme}://${trimmed(settings?.public_hostname) || DEFAULT_PUBLIC_HOSTNAME}`;
}

/**
 * The bridge URL a client on this machine should use.
 * @param {import('./types.js').DeepPartial<import('./types.js').Settings> | null | undefined} settings
 * @param {import('./types.js').DeepPartial<import('./types.js').NetworkInfo> | null | undefined} network
 */
export function preferredBridgeUrl(settings, network) {
  if (network?.loopback_bridge_url) return network.loopback_bridge_url;
  if (network?.bridge_url) return network.bridge_url;
  return `${fallbackOrigin(settings)}${BRIDGE_PATH}`;
}

/**
 * The local base URL.
 * @param {import('./types.js').DeepPartial<import('./types.js').Settings> | null | undefined} settings
 * @param {import('./types.js').DeepPartial<import('./types.js').NetworkInfo> | null | undefined} network
 */
export function preferredLocalBaseUrl(settings, network) {
  if (network?.local_base_url) return network.local_base_url;
  return fallbackOrigin(settings);
}
