import { describe, expect, it } from 'vitest';
import {
  actionsSupported,
  detailsSourceFor,
  gatewayModelId,
  groupInstalledModels,
  inferModelType,
  installedModelChips,
  modelCardText,
  providerUrl,
  relativeTime,
  safeHref
} from '$lib/models/modelInfo.js';

describe('model type by name', () => {
  it.each([
    ['nomic-embed-text:latest', 'embeddings'],
    ['text-embedding-3-small', 'embeddings'],
    ['bge-m3', 'embeddings'],
    ['intfloat/e5-large-v2', 'embeddings'],
    ['llava:13b', 'vision'],
    ['Qwen2.5-VL-7B-Instruct', 'vision'],
    ['minicpm-v:8b', 'vision'],
    ['sdxl-turbo', 'image'],
    ['dall-e-3', 'image'],
    ['deepseek-r1:8b', 'reasoning'],
    ['phi4:14b', 'reasoning'],
    ['qwq:32b', 'reasoning'],
    ['llama3.2:3b', 'chat'],
    ['embeddinggemma', 'chat'],
    ['moondream2', 'chat'],
    ['', 'chat']
  ])('%s is %s', (name, type) => {
    expect(inferModelType({ name })).toBe(type);
  });
});

describe('chips and identities', () => {
  it('lists format, size, one detail and VRAM only while loaded', () => {
    const model = {
      format: 'gguf',
      size_bytes: 1536,
      quantization: ' ',
      parameter_size: '7B',
      family: 'llama',
      loaded: true,
      vram_bytes: 1024
    };
    expect(installedModelChips(model)).toEqual([
      { kind: 'format', value: 'gguf' },
      { kind: 'text', value: '1.5 KB' },
      { kind: 'text', value: '7B' },
      { kind: 'text', value: 'VRAM 1.0 KB' }
    ]);
    expect(installedModelChips({ ...model, loaded: false, size_bytes: 0 })).toEqual([
      { kind: 'format', value: 'gguf' },
      { kind: 'text', value: '7B' }
    ]);
  });

  it('names gateway ids, addresses and supported actions per provider', () => {
    expect(gatewayModelId({ provider: 'ollama', name: 'llama3:8b' })).toBe('ollama/llama3:8b');
    expect(gatewayModelId({ provider: 'lab', name: 'gpt' })).toBe('custom/lab/gpt');
    const settings = {
      ollama_url: 'http://127.0.0.1:11434',
      lmstudio_url: '',
      custom_providers: [{ id: 'lab', name: 'Lab', url: 'http://lab:9' }]
    };
    expect(providerUrl('ollama', settings)).toBe('http://127.0.0.1:11434');
    expect(providerUrl('lmstudio', settings)).toBe('—');
    expect(providerUrl('lab', settings)).toBe('http://lab:9');
    expect(providerUrl('nope', settings)).toBe('—');
    expect(providerUrl('ollama', null)).toBe('—');
    const status = { custom: { lab: { backend: 'openai' }, oll: { backend: 'ollama' }, lms: { backend: 'lmstudio' } } };
    expect(
      ['ollama', 'lmstudio', 'lab', 'oll', 'lms', 'gone'].map((p) => actionsSupported({ provider: p }, status))
    ).toEqual([true, true, false, true, false, false]);
  });

  it.each([
    [{ provider: 'ollama', name: 'llama3.2:3b' }, { source: 'ollama', id: 'llama3.2' }],
    [{ provider: 'ollama', name: ':weird' }, { source: 'ollama', id: ':weird' }],
    [{ provider: 'lmstudio', name: 'org/repo/file.gguf' }, { source: 'huggingface', id: 'org/repo' }],
    [{ provider: 'lmstudio', name: '/solo/' }, null],
    [{ provider: 'lab', name: 'a/b' }, null]
  ])('details source of %o', (model, source) => {
    expect(detailsSourceFor(model)).toEqual(source);
  });

  it('prefers the model card, then the description', () => {
    expect(modelCardText({ model_card: ' card ', description: 'd' })).toBe('card');
    expect(modelCardText({ model_card: '  ', description: ' d ' })).toBe('d');
    expect(modelCardText({})).toBeNull();
    expect(modelCardText(null)).toBeNull();
  });

  it.each([
    ['https://huggingface.co/org/repo', 'https://huggingface.co/org/repo'],
    ['http://example.com', 'http://example.com/'],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
    ['//evil', null],
    [42, null]
  ])('only http(s) links: %s', (url, href) => {
    expect(safeHref(url)).toBe(href);
  });
});

describe('relative time', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  const at = (/** @type {number} */ seconds) => new Date(now + seconds * 1000).toISOString();

  it.each([
    [-90, '1m ago'],
    [-30, 'just now'],
    [45 * 86400, 'in 1mo'],
    [-3 * 3600 - 5, '3h ago'],
    [2 * 86400, 'in 2d'],
    [-400 * 86400, '1y ago']
  ])('%i s from now is %s', (seconds, text) => {
    expect(relativeTime(at(seconds), 'en', now)).toBe(text);
  });

  it('passes empty and invalid texts through', () => {
    expect(relativeTime('', 'en', now)).toBe('—');
    expect(relativeTime(null, 'en', now)).toBe('—');
    expect(relativeTime('yesterday-ish', 'en', now)).toBe('yesterday-ish');
  });
});

describe('installed groups', () => {
  it('orders built-ins, configured custom providers, then others, leaving out empty ones', () => {
    const settings = { custom_providers: [{ id: 'b', name: 'Bee' }, { id: 'lab', name: 'Lab' }] };
    const models = [
      { id: 'x:1', provider: 'x' },
      { id: 'lab:1', provider: 'lab' },
      { id: 'lmstudio:1', provider: 'lmstudio' },
      { id: 'lab:2', provider: 'lab' },
      { id: 'lmstudio:2', provider: 'lmstudio' }
    ];
    const groups = groupInstalledModels(models, settings);
    expect(groups.map((g) => [g.label, g.models.map((m) => m.id)])).toEqual([
      ['LM Studio', ['lmstudio:1', 'lmstudio:2']],
      ['Lab', ['lab:1', 'lab:2']],
      ['x', ['x:1']]
    ]);
    expect(groupInstalledModels(null, null)).toEqual([]);
  });
});
