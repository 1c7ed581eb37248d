import { get } from 'svelte/store';
import { describe, expect, it, vi } from 'vitest';
import { createUpdateModule, isUnavailableMessage, shortenNotes } from '../../../src/lib/update.js';

const UPDATE = { version: '0.1.62', currentVersion: '0.1.61', body: '  Fixes.  ' };

/**
 * A scripted platform; `release` is the release description's body (text) or a status.
 * @param {{ checks?: (import('$lib/update.js').UpdaterAnswer | Error | string | null)[], release?: string | Error, releaseStatus?: number,
 *   direct?: boolean | Error, events?: import('$lib/update.js').DownloadEvent[], install?: Error | null, host?: string }} [script]
 */
function platform({
  checks = [UPDATE],
  release = '{"mandatory":false}',
  releaseStatus = 200,
  direct = true,
  events = [{ event: 'Started', data: {} }, { event: 'Finished' }],
  install = null,
  host = 'updates.test'
} = {}) {
  const calls = { check: 0, fetch: /** @type {any[]} */ ([]), restart: 0, direct: 0 };
  let n = 0;
  const p = {
    updateHost: host,
    appVersion: async () => '0.1.61',
    directDistribution: async () => {
      calls.direct++;
      if (direct instanceof Error) throw direct;
      return direct;
    },
    check: async () => {
      calls.check++;
      const answer = checks[Math.min(n++, checks.length - 1)];
      if (answer instanceof Error || typeof answer === 'string') throw answer;
      return answer;
    },
    downloadAndInstall: async (/** @type {(e: any) => void} */ onEvent) => {
      for (const e of events) onEvent(e);
      if (install) throw install;
    },
    restart: async () => {
      calls.restart++;
    },
    fetch: async (/** @type {string} */ url, /** @type {any} */ init) => {
      calls.fetch.push([url, init]);
      if (release instanceof Error) throw release;
      return new Response(release, { status: releaseStatus });
    }
  };
  return { p, calls };
}

describe('checkForUpdate', () => {
  it.each([
    ['the boolean true', '{"mandatory":true}', 200, true],
    ['the text "true"', '{"mandatory":"true"}', 200, false],
    ['no key', '{}', 200, false],
    ['a body that is not JSON', '<html>', 200, false],
    ['a non-2xx answer', '{"mandatory":true}', 404, false],
    ['JSON null', 'null', 200, false]
  ])('reads "mandatory" as %s', async (_name, release, releaseStatus, mandatory) => {
    const { p, calls } = platform({ release, releaseStatus });
    const m = createUpdateModule(p);
    const result = await m.checkForUpdate();
    expect(result).toEqual({ status: 'available', currentVersion: '0.1.61', version: '0.1.62', notes: 'Fixes.', mandatory });
    expect(get(m.pendingUpdateStore)).toEqual(result);
    expect(calls.fetch).toEqual([['https://updates.test/lumivane/releases/latest.json', { cache: 'no-store' }]]);
  });

  it('fetches no release description without an update host, and counts the update optional', async () => {
    const { p, calls } = platform({ host: '', release: '{"mandatory":true}' });
    const result = await createUpdateModule(p).checkForUpdate();
    expect(result).toMatchObject({ status: 'available', mandatory: false });
    expect(calls.fetch).toEqual([]);
  });

  it('a network failure of the release fetch counts as optional', async () => {
    const { p } = platform({ release: new TypeError('Failed to fetch') });
    expect(await createUpdateModule(p).checkForUpdate()).toMatchObject({ status: 'available', mandatory: false });
  });

  it.each([
    ['Network unreachable', 'unavailable'],
    ['NETWORK error', 'unavailable'],
    ['update endpoint not configured', 'unavailable'],
    ['server answered 404', 'unavailable'],
    ['Could Not Fetch a valid release JSON', 'unavailable'],
    ['signature mismatch', 'error']
  ])('a check failing with %j answers %s and leaves the offer alone', async (message, status) => {
    const { p } = platform({ checks: [UPDATE, message] });
    const m = createUpdateModule(p);
    await m.checkForUpdate();
    const offer = get(m.pendingUpdateStore);
    const result = await m.checkForUpdate();
    expect(result.status).toBe(status);
    if (status === 'error') expect(result).toEqual({ status, currentVersion: '0.1.61', message });
    expect(get(m.pendingUpdateStore)).toBe(offer);
  });

  it('a later check without an update clears the offer', async () => {
    const { p } = platform({ checks: [UPDATE, null, { ...UPDATE, available: false }] });
    const m = createUpdateModule(p);
    await m.checkForUpdate();
    expect(get(m.pendingUpdateStore)).not.toBeNull();
    expect(await m.checkForUpdate()).toEqual({ status: 'up-to-date', currentVersion: '0.1.61' });
    expect(get(m.pendingUpdateStore)).toBeNull();
    m.pendingUpdateStore.set(/** @type {any} */ ({ status: 'available' }));
    expect((await m.checkForUpdate()).status).toBe('up-to-date');
    expect(get(m.pendingUpdateStore)).toBeNull();
  });

  it('a build that is not updated directly answers "unavailable" without asking the updater', async () => {
    for (const direct of [false, new Error('no such command')]) {
      const { p, calls } = platform({ direct: /** @type {any} */ (direct) });
      const m = createUpdateModule(p);
      expect(await m.checkForUpdate()).toEqual({ status: 'unavailable', currentVersion: '0.1.61' });
      expect(await m.installUpdate()).toBe(false);
      expect(calls.check).toBe(0);
      expect(calls.direct).toBe(1);
    }
  });

  it('asks direct_distribution once, also for callers that come while it is pending', async () => {
    const { p, calls } = platform();
    const m = createUpdateModule(p);
    await Promise.all([m.checkForUpdate(), m.checkForUpdate(), m.isDirectDistribution()]);
    expect(calls.direct).toBe(1);
  });
});

describe('installUpdate', () => {
  /** Runs an install and records the callback's values and every install-store value. */
  async function run(/** @type {any} */ options) {
    const { p, calls } = platform(options);
    const m = createUpdateModule(p);
    const seen = /** @type {any[]} */ ([]);
    m.updateInstallStore.subscribe((v) => seen.push(v));
    const values = /** @type {number[]} */ ([]);
    const result = await m.installUpdate((v) => values.push(v)).catch((e) => e);
    return { result, values, seen, calls, m };
  }

  it('without a content length reports -1 for every chunk, then 100, then relaunches', async () => {
    const { result, values, seen, calls } = await run({
      events: [
        { event: 'Started', data: {} },
        { event: 'Progress', data: { chunkLength: 10 } },
        { event: 'Progress', data: { chunkLength: 20 } },
        { event: 'Finished' }
      ]
    });
    expect(result).toBe(true);
    expect(values).toEqual([-1, -1, -1, 100]);
    expect(seen.map((v) => v && `${v.phase}:${v.percent}`)).toEqual([
      null,
      'downloading:-1',
      'downloading:-1',
      'downloading:-1',
      'downloading:-1',
      'installing:100',
      'relaunching:100'
    ]);
    expect(calls.restart).toBe(1);
  });

  it('with a content length reports percentages capped at 100', async () => {
    const { values } = await run({
      events: [
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 84 } },
        { event: 'Progress', data: { chunkLength: 200 } },
        { event: 'Finished' }
      ]
    });
    expect(values).toEqual([0, 42, 100, 100]);
  });

  it('a failure resets the install store and fails with an Error carrying the text', async () => {
    const { result, seen, calls } = await run({ install: 'Network unreachable' });
    expect(result).toBeInstanceOf(Error);
    expect(result.message).toBe('Network unreachable');
    expect(seen.at(-1)).toBeNull();
    expect(calls.restart).toBe(0);
  });

  it('answers false at once when the second check finds nothing', async () => {
    const { result, seen, values } = await run({ checks: [null] });
    expect(result).toBe(false);
    expect(seen).toEqual([null]);
    expect(values).toEqual([]);
  });
});

describe('runStartupUpdate', () => {
  it('installs a mandatory update and answers "relaunching"', async () => {
    const { p, calls } = platform({ release: '{"mandatory":true}' });
    const values = /** @type {number[]} */ ([]);
    expect(await createUpdateModule(p).runStartupUpdate((v) => values.push(v))).toBe('relaunching');
    expect(values).toEqual([-1, 100]);
    expect(calls.restart).toBe(1);
  });

  it('leaves an optional update on offer and answers "continue"', async () => {
    const { p, calls } = platform();
    const m = createUpdateModule(p);
    expect(await m.runStartupUpdate()).toBe('continue');
    expect(get(m.pendingUpdateStore)).toMatchObject({ version: '0.1.62', mandatory: false });
    expect(calls.restart).toBe(0);
  });

  it('answers "continue" when the install finds nothing after all', async () => {
    const { p } = platform({ checks: [UPDATE, null], release: '{"mandatory":true}' });
    expect(await createUpdateModule(p).runStartupUpdate()).toBe('continue');
  });

  it('fails when the install fails', async () => {
    const { p } = platform({ release: '{"mandatory":true}', install: new Error('disk full') });
    await expect(createUpdateModule(p).runStartupUpdate()).rejects.toThrow('disk full');
  });
});

describe('update texts', () => {
  it('cuts notes longer than 140 characters to 140 plus "…"', () => {
    const exact = 'a'.repeat(140);
    expect(shortenNotes(exact)).toBe(exact);
    expect(shortenNotes(`  ${exact}  `)).toBe(exact);
    expect(shortenNotes(exact + 'b')).toBe(exact + '…');
    expect(shortenNotes('a'.repeat(139) + ' b')).toBe('a'.repeat(139) + '…');
    expect(shortenNotes(null)).toBe('');
  });

  it('finds the unavailable words in any letter case', () => {
    expect(isUnavailableMessage('PubKey missing')).toBe(true);
    expect(isUnavailableMessage('replace_with your key')).toBe(true);
    expect(isUnavailableMessage('checksum mismatch')).toBe(false);
  });
});
