import { describe, expect, it } from 'vitest';
import { lanHostFromNetwork, originUrl, overlayNetworkSettings, preferredBridgeUrl, preferredLocalBaseUrl } from '$lib/urls.js';

/** @type {import('$lib/types.js').NetworkInfo} */
const network = {
  local_base_url: 'http://lumivane.localhost:8787',
  bridge_url: 'http://lumivane.localhost:8787/v1',
  loopback_bridge_url: 'http://127.0.0.1:8787/v1',
  lan_base_url: null,
  lan_bridge_url: null,
  tls_enabled: false,
  tls_available: true,
  effective_port: 8787,
  serve_on_lan: false,
  public_hostname: 'lumivane.localhost',
  requires_auth: false
};

describe('originUrl', () => {
  it.each([
    [true, 'h', 443, 'https://h'],
    [true, 'h', 80, 'https://h:80'],
    [false, 'h', 80, 'http://h'],
    [false, 'h', 443, 'http://h:443'],
    [false, 'h', 8787, 'http://h:8787']
  ])('(tls %s, %s, %s) → %s', (tls, host, port, expected) => {
    expect(originUrl(tls, host, port)).toBe(expected);
  });
});

describe('lanHostFromNetwork', () => {
  it.each([
    [{ lan_base_url: 'http://192.168.1.7:8787', lan_bridge_url: null }, '192.168.1.7'],
    [{ lan_base_url: null, lan_bridge_url: 'https://10.0.0.2/v1' }, '10.0.0.2'],
    [{ lan_base_url: '', lan_bridge_url: '' }, null],
    [{ lan_base_url: 'not a url', lan_bridge_url: null }, null],
    [null, null]
  ])('%o → %s', (record, expected) => {
    expect(lanHostFromNetwork(record)).toBe(expected);
  });
});

describe('overlayNetworkSettings', () => {
  it('follows the settings: TLS (when available), host, LAN, at the bound port', () => {
    /** @type {import('$lib/types.js').NetworkInfo} */
    const lanNet = { ...network, serve_on_lan: true, lan_base_url: null, lan_bridge_url: 'http://192.168.1.7:8787/v1' };
    expect(overlayNetworkSettings(lanNet, { tls_enabled: true, serve_on_lan: true, public_hostname: ' my.host ' })).toEqual({
      local_base_url: 'https://my.host:8787',
      bridge_url: 'https://my.host:8787/v1',
      loopback_bridge_url: 'https://127.0.0.1:8787/v1',
      lan_base_url: 'https://192.168.1.7:8787',
      lan_bridge_url: 'https://192.168.1.7:8787/v1',
      tls_enabled: true,
      tls_available: true,
      effective_port: 8787,
      serve_on_lan: true,
      public_hostname: 'my.host',
      requires_auth: true
    });
  });

  it.each([
    ['TLS not available gives http', { ...network, tls_available: false }, { tls_enabled: true }, { local_base_url: 'http://lumivane.localhost:8787', tls_enabled: false }],
    ['LAN on before any LAN address', network, { serve_on_lan: true }, { lan_base_url: null, lan_bridge_url: null, serve_on_lan: true, requires_auth: true }],
    ['blank host falls back to the record', { ...network, public_hostname: 'rec.host' }, { public_hostname: '   ' }, { public_hostname: 'rec.host', local_base_url: 'http://rec.host:8787' }],
    ['no host anywhere gives the default', { ...network, public_hostname: '' }, {}, { public_hostname: 'lumivane.localhost' }],
    ['LAN off drops a known LAN address', { ...network, lan_base_url: 'http://192.168.1.7:8787' }, { serve_on_lan: false }, { lan_base_url: null }],
    ['loopback never uses the public name', { ...network, effective_port: 443 }, { tls_enabled: true, public_hostname: 'x.y' }, { loopback_bridge_url: 'https://127.0.0.1/v1' }]
  ])('%s', (_name, record, settings, expected) => {
    expect(overlayNetworkSettings(record, settings)).toMatchObject(expected);
  });
});

describe('preferred URLs', () => {
  it.each([
    ['record loopback first', {}, network, 'http://127.0.0.1:8787/v1', 'http://lumivane.localhost:8787'],
    ['record bridge next', {}, { ...network, loopback_bridge_url: '' }, 'http://lumivane.localhost:8787/v1', 'http://lumivane.localhost:8787'],
    ['settings only, TLS', { tls_enabled: true, public_hostname: ' a.b ' }, null, 'https://a.b/v1', 'https://a.b'],
    ['neither', null, null, 'http://lumivane.localhost/v1', 'http://lumivane.localhost']
  ])('%s', (_name, settings, record, bridge, base) => {
    expect(preferredBridgeUrl(settings, record)).toBe(bridge);
    expect(preferredLocalBaseUrl(settings, record)).toBe(base);
  });
});
