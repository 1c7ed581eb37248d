import { describe, expect, it } from 'vitest';
import {
  appendPage,
  avatarTone,
  displayName,
  initialsOf,
  logoFor,
  nameKey,
  resultChips,
  secondaryParts,
  shownResults,
  tierSections
} from '$lib/registry/results.js';

const hub = (/** @type {Record<string, any>} */ r) => ({ source: 'huggingface', official: false, ...r });
const lib = (/** @type {Record<string, any>} */ r) => ({ source: 'ollama', official: false, ...r });
const GB = 1024 ** 3;
const ids = (/** @type {any[]} */ list) => list.map((r) => r.id);

describe('sorting, filtering and tiers', () => {
  const results = [
    hub({ id: 'c5', name: 'someone/big', size_bytes: 5 * GB, downloads: 10, updated_at: '2025-01-01' }),
    hub({ id: 'o2', name: 'org/small', official: true, size_bytes: 2 * GB, downloads: 5, updated_at: '2025-03-01' }),
    lib({ id: 's1', name: 'llama3.2', official: true, pulls: 900, updated_at: '2024-12-01', pullable_via: ['ollama'] }),
    hub({ id: 'c0', name: 'Éclair/model', downloads: 10, updated_at: '2025-02-01', pullable_via: ['ollama', 'lmstudio'] })
  ];

  it.each([
    ['popular', ['s1', 'o2', 'c0', 'c5']],
    ['newest', ['s1', 'o2', 'c0', 'c5']],
    ['size', ['c5', 'o2', 's1', 'c0']],
    ['name', ['c0', 's1', 'o2', 'c5']],
    ['unknown', ['s1', 'o2', 'c0', 'c5']]
  ])('sort %s', (sort, expected) => {
    expect(ids(shownResults(results, 'all', sort))).toEqual(expected);
  });

  it('with sort "size" a community 5 GB result comes before an official 2 GB one, which still shows under "Official models"', () => {
    const shown = shownResults(results, 'huggingface', 'size');
    expect(ids(shown)).toEqual(['c5', 'o2', 'c0']);
    const sections = tierSections(shown);
    expect(sections.map((s) => [s.tier, ids(s.results)])).toEqual([
      ['official', ['o2']],
      ['community', ['c5', 'c0']]
    ]);
  });

  it('ties keep arrival order and names compare without case or accents, alike in every engine', () => {
    const twins = [hub({ id: 'a', name: 'x' }), hub({ id: 'b', name: 'x' })];
    expect(ids(shownResults(twins, 'all', 'size'))).toEqual(['a', 'b']);
    expect(nameKey('Éclair')).toBe('eclair');
    expect(nameKey('Ünlü-Model')).toBe('unlu-model');
  });

  it.each([
    ['lmstudio', ['c0']],
    ['ollama', ['s1']],
    ['huggingface', ['o2', 'c0', 'c5']],
    ['all', ['s1', 'o2', 'c0', 'c5']]
  ])('source filter %s', (filter, expected) => {
    expect(ids(shownResults(results, /** @type {any} */ (filter), 'popular'))).toEqual(expected);
  });
});

describe('paging', () => {
  it('appends only new ids and never reports fewer than are held', () => {
    const held = [{ id: 'a' }, { id: 'b' }];
    const page = appendPage(held, [{ id: 'b' }, { id: 'c' }, { id: 'c' }], 1);
    expect(ids(page.results)).toEqual(['a', 'b', 'c']);
    expect(page.total).toBe(3);
    expect(appendPage(held, [], 40).total).toBe(40);
  });
});

describe('names, chips and secondary lines', () => {
  it.each([
    [hub({ name: 'Qwen/Qwen2.5-7B', display_name: ' ' }), 'Qwen2.5-7B'],
    [hub({ name: 'owner/', display_name: '' }), 'owner/'],
    [lib({ name: 'llama3.2', display_name: 'Llama 3.2' }), 'Llama 3.2'],
    [lib({ name: 'a/b' }), 'a/b']
  ])('display name of %o is %s', (r, expected) => {
    expect(displayName(r)).toBe(expected);
  });

  it('chips: owner, first format, size (bytes, else a size text), architecture; the quant joins the line', () => {
    const r = hub({ name: 'bartowski/Llama-GGUF', formats: [' gguf ', 'mlx'], size_bytes: 1536, architecture: 'llama', quantization: 'Q4_K_M', variant_count: 3 });
    expect(resultChips(r)).toEqual([
      { kind: 'text', value: 'bartowski' },
      { kind: 'format', value: 'gguf' },
      { kind: 'text', value: '1.5 KB' },
      { kind: 'text', value: 'llama' }
    ]);
    expect(secondaryParts(r)).toEqual({ formats: ['gguf', 'mlx'], texts: ['bartowski', '1.5 KB', 'llama', 'Q4_K_M'], variants: 3 });
    expect(resultChips(lib({ name: 'm', size_text: '4.7GB' }))).toEqual([{ kind: 'text', value: '4.7GB' }]);
    expect(resultChips(lib({ name: 'm', size_text: 'about 5 GB' }))).toEqual([]);
    expect(secondaryParts(lib({ name: 'm', quant_variants: [{}, {}] })).variants).toBe(2);
    expect(secondaryParts(lib({ name: 'm', variant_count: 1 })).variants).toBe(0);
  });
});

describe('owner avatars', () => {
  it.each([
    [hub({ name: 'Alibaba-NLP/gte-base' }), '/orgs/qwen.jpg', '#615ced'],
    [hub({ name: 'someone/llama-3-finetune' }), '/orgs/meta.png', '#0081fb'],
    [lib({ name: 'mistral' }), '/orgs/mistralai.png', '#ff7000'],
    [lib({ name: 'nomic-embed-text' }), '/orgs/ollama.svg', '#4f8cff'],
    [hub({ name: 'Google-DeepMind/x' }), '/orgs/google.png', '#ffffff'],
    [hub({ name: 'microsoft/phi-3-mini' }), '/orgs/microsoft.png', '#ffffff'],
    [hub({ name: ' IBM /x' }), '/orgs/ibm.png', '#0f62fe'],
    [hub({ name: 'cognitivecomputations/dolphin' }), null, '#ec4899']
  ])('%o → %s', (r, image, color) => {
    expect(logoFor(r)).toEqual({ image, color });
  });

  it('has no logo for an unknown Hub owner, and shows initials in the tier or source tone', () => {
    expect(logoFor(hub({ name: 'someone/tiny' }))).toBeNull();
    expect(initialsOf(hub({ name: 'some-one/tiny' }))).toBe('SO');
    expect(initialsOf(hub({ name: 'x/tiny' }))).toBe('X');
    expect(initialsOf(lib({ name: '--' }))).toBe('?');
    expect(avatarTone(hub({ official: true }))).toBe('official');
    expect(avatarTone(lib({ official: true }))).toBe('staff-pick');
    expect(avatarTone(lib({}))).toBe('ollama');
    expect(avatarTone(hub({}))).toBe('huggingface');
  });
});

describe('logo files', () => {
  it('ships the 30 images under /orgs/ that the tables name', async () => {
    const { readdirSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { ORG_LOGOS } = await import('$lib/registry/results.js');
    const files = readdirSync(join(import.meta.dirname, '../../../static/orgs')).sort();
    const named = new Set(Object.values(ORG_LOGOS).map((l) => l.image).filter(Boolean));
    named.add('ollama.svg');
    expect(files).toHaveLength(30);
    expect(files).toEqual([...named].sort());
  });
});
