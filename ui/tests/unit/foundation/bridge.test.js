import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  COMMANDS,
  LOCAL_HOSTNAME,
  PUBLIC_HOSTNAME,
  WEBVIEW_HOST,
  WEBVIEW_SCHEME,
  bridgeBacking,
  detectWindowKind,
  invoke,
  isMainWindow,
  listen,
  resetWindowKindForTests,
  windowKind
} from '$lib/bridge.js';

afterEach(() => resetWindowKindForTests());

describe('window kinds', () => {
  it.each([
    ['/splash', true, 'splash'],
    ['/splash.html', false, 'splash'],
    ['/tray-menu', true, 'tray-menu'],
    ['/x/tray-menu.html', true, 'tray-menu'],
    ['/tray-menu/', true, 'desktop'],
    ['/models', true, 'desktop'],
    ['/', false, 'browser']
  ])('%s (bridge %s) is %s', (path, bridge, kind) => {
    expect(detectWindowKind(path, bridge)).toBe(kind);
  });

  it('is decided once per page', () => {
    expect(windowKind()).toBe('browser');
    vi.stubGlobal('__LUMIVANE_BRIDGE__', { invoke: async () => {}, listen: async () => () => {} });
    expect(windowKind()).toBe('browser');
    expect(isMainWindow()).toBe(false);
    resetWindowKindForTests();
    expect(windowKind()).toBe('desktop');
    expect(isMainWindow()).toBe(true);
  });
});

describe('calls', () => {
  it('in a plain browser: commands fail, listening does nothing', async () => {
    expect(bridgeBacking()).toBe('browser');
    await expect(invoke('exit_app')).rejects.toThrow('Page bridge unavailable');
    const stop = await listen('boot-progress', () => {});
    expect(stop()).toBeUndefined();
  });

  it('a rejected command fails with an Error carrying the shell text', async () => {
    const bridge = { invoke: vi.fn(async () => Promise.reject('Command nope not allowed by ACL')), listen: vi.fn(async () => () => 'stopped') };
    vi.stubGlobal('__LUMIVANE_BRIDGE__', bridge);
    expect(bridgeBacking()).toBe('desktop');
    const error = /** @type {Error} */ (await invoke('nope', { a: 1 }).catch((e) => e));
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toBe('Command nope not allowed by ACL');
    expect(bridge.invoke).toHaveBeenCalledWith('nope', { a: 1 });
    const stop = await listen('update-available', () => {});
    expect(stop()).toBe('stopped');
  });
});

it('host names and the shell scheme equal the server’s', () => {
  const names = readFileSync(join(import.meta.dirname, '../../../../src/config/names.hpp'), 'utf8');
  const value = (/** @type {string} */ name) => new RegExp(`${name} = "([^"]*)"`).exec(names)?.[1];
  expect([PUBLIC_HOSTNAME, LOCAL_HOSTNAME, WEBVIEW_SCHEME, WEBVIEW_HOST]).toEqual([
    value('kDefaultPublicHostname'),
    value('kAppLocalHostname'),
    value('kWebviewScheme'),
    value('kWebviewLoopbackHost')
  ]);
});

it('every command the dashboard names is one the shell answers', () => {
  const source = (/** @type {string} */ file) => readFileSync(join(import.meta.dirname, '../../../../src/shell', file), 'utf8');
  // The shell's own commands (the permission list) and its platform commands (their tables).
  const acl = source('acl.cpp');
  const appList = acl.slice(acl.indexOf('app_commands()'), acl.indexOf('app_manifest()'));
  const known = new Set([...appList.matchAll(/"([a-z_]+)"/g)].map((m) => m[1]));
  for (const file of ['commands.cpp', 'updater_commands.cpp']) {
    for (const m of source(file).matchAll(/"(plugin:[a-z_]+\|[a-z_]+)"/g)) known.add(m[1]);
  }
  expect(known.size).toBeGreaterThan(20);
  const unknown = Object.entries(COMMANDS).filter(([, command]) => !known.has(command));
  expect(unknown).toEqual([]);
});
