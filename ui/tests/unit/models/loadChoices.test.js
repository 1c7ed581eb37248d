import { describe, expect, it } from 'vitest';
import { loadChoices } from '$lib/models/loadChoices.js';

const status = { custom: { lab: { backend: 'openai' }, box: { backend: 'ollama' }, lms: { backend: 'lmstudio' } } };
const model = (/** @type {string} */ provider, /** @type {string} */ name, loaded = false) => ({
  id: `${provider}:${name}`,
  provider,
  name,
  loaded
});
const installed = [
  model('ollama', 'llama3:8b'),
  model('ollama', 'phi3:mini', true),
  model('lmstudio', 'qwen/qwen3-8b'),
  model('lab', 'gpt-lab'),
  model('box', 'mistral:7b'),
  model('lms', 'gemma-3'),
  model('gone', 'orphan')
];

describe('load dialog choices', () => {
  it.each([
    ['no search: unloaded models of providers that load', '', ['ollama:llama3:8b', 'lmstudio:qwen/qwen3-8b', 'box:mistral:7b']],
    ['a name, any case', '  QWEN ', ['lmstudio:qwen/qwen3-8b']],
    ['a provider id', 'box', ['box:mistral:7b']],
    ['an OpenAI-compatible provider is never offered', 'lab', []],
    ['a loaded model is never offered', 'phi3', []]
  ])('%s', (_name, search, ids) => {
    expect(loadChoices(installed, status, search).map((m) => m.id)).toEqual(ids);
  });

  it('offers no custom model before a status snapshot says what its provider speaks', () => {
    expect(loadChoices(installed, null, '').map((m) => m.provider)).toEqual(['ollama', 'lmstudio']);
  });
});
