// @vitest-environment-options {"url":"http://192.168.1.7:8787/models"}
// A desktop window whose page does not come from a loopback name asks the shell for the base.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { apiBaseNow, apiRequest, liveChannelUrl, resetApiBaseForTests, resolveApiBase } from '$lib/api.js';

/** @param {(cmd: string) => Promise<unknown>} invoke */
function installBridge(invoke) {
  const bridge = { invoke: vi.fn(invoke), listen: async () => () => {} };
  vi.stubGlobal('__LUMIVANE_BRIDGE__', bridge);
  return bridge;
}

describe('API base in a desktop window served from another host', () => {
  afterEach(() => resetApiBaseForTests());

  it('asks get_api_base once for every caller and drops one trailing slash', async () => {
    resetApiBaseForTests();
    const bridge = installBridge(async () => 'http://127.0.0.1:4242/');
    const [a, b] = await Promise.all([resolveApiBase(), resolveApiBase()]);
    expect([a, b]).toEqual(['http://127.0.0.1:4242', 'http://127.0.0.1:4242']);
    expect(await resolveApiBase()).toBe('http://127.0.0.1:4242');
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(bridge.invoke).toHaveBeenCalledWith('get_api_base', {});
    expect(liveChannelUrl()).toBe('ws://127.0.0.1:4242/api/ws');
  });

  it('a blank answer fails every later call with the same error', async () => {
    resetApiBaseForTests();
    const bridge = installBridge(async () => '  ');
    vi.stubGlobal('fetch', vi.fn());
    await expect(resolveApiBase()).rejects.toThrow('Invalid API base:   ');
    await expect(apiRequest('/api/status')).rejects.toThrow('Invalid API base:   ');
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(fetch).not.toHaveBeenCalled();
  });

  it('a failing command fails with its text', async () => {
    resetApiBaseForTests();
    installBridge(async () => {
      throw 'Command get_api_base not allowed by ACL';
    });
    await expect(resolveApiBase()).rejects.toThrow('Command get_api_base not allowed by ACL');
  });

  it('before resolution the socket URL takes the page origin (served over http)', () => {
    resetApiBaseForTests();
    installBridge(async () => new Promise(() => {}));
    expect(apiBaseNow()).toBe('http://192.168.1.7:8787');
  });
});
