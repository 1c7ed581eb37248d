import { describe, expect, it } from 'vitest';
import {
  capabilitiesOf,
  chooseTarget,
  downloadRequest,
  downloadTargets,
  formatDate,
  jobOfResult,
  keepVariant,
  mayDownload,
  pullableKinds,
  recommendedVariant,
  resultInstalled,
  rowInstalled,
  tagsSummary,
  variantAllowed,
  variantFormat,
  variantInstalled,
  variantsToOffer
} from '$lib/registry/downloads.js';

const GiB = 1024 ** 3;
const hubResult = { id: 'hf:o/r', name: 'o/r', source: 'huggingface', pull_name: 'hf.co/o/r', pullable_via: ['ollama', 'lmstudio'] };
const catResult = { id: 'ol:llama3.2', name: 'llama3.2', source: 'ollama', pull_name: 'llama3.2', pullable_via: ['ollama'] };
const q4 = { filename: 'r-Q4_K_M.gguf', quant: 'Q4_K_M', format: 'GGUF', size_bytes: 4 * GiB };
const ollama = { id: 'ollama', kind: /** @type {const} */ ('ollama'), label: 'Ollama', connected: true };
const lms = { id: 'lmstudio', kind: /** @type {const} */ ('lmstudio'), label: 'LM Studio', connected: true };

describe('download names', () => {
  it.each([
    ['Hub Q4_K_M into Ollama', 'ollama', hubResult, q4, null, { name: 'hf.co/o/r:Q4_K_M', filename: null }],
    ['Hub Q4_K_M into LM Studio', 'lmstudio', hubResult, q4, null, { name: 'o/r', filename: 'r-Q4_K_M.gguf' }],
    ['Hub file of another repository into LM Studio', 'lmstudio', hubResult, { ...q4, repo_id: ' x/y-GGUF ' }, null, { name: 'x/y-GGUF', filename: 'r-Q4_K_M.gguf' }],
    ['Hub into Ollama from the details repository', 'ollama', hubResult, q4, 'x/conv-GGUF', { name: 'hf.co/x/conv-GGUF:Q4_K_M', filename: null }],
    ['Hub without a variant into Ollama', 'ollama', hubResult, null, null, { name: 'hf.co/o/r', filename: null }],
    ['catalogue tag', 'ollama', catResult, { filename: 'llama3.2:3b', quant: '3b', format: 'ollama' }, null, { name: 'llama3.2:3b', filename: null }],
    ['catalogue without a variant', 'ollama', { ...catResult, pull_name: null }, null, null, { name: 'llama3.2:latest', filename: null }],
    ['MLX repository into LM Studio', 'lmstudio', hubResult, { filename: 'mlx-community/r-4bit', quant: '4bit', format: 'MLX', repo_id: 'mlx-community/r-4bit' }, null, { name: 'mlx-community/r-4bit', filename: null }],
    ['repository path without a repository id', 'lmstudio', hubResult, { filename: 'mlx-community/r-8bit', quant: '8bit', format: 'MLX' }, null, { name: 'mlx-community/r-8bit', filename: null }],
    ['LM Studio without a variant', 'lmstudio', hubResult, null, 'x/pull', { name: 'x/pull', filename: null }]
  ])('%s', (_what, kind, result, variant, repo, expected) => {
    expect(downloadRequest(/** @type {any} */ (kind), result, /** @type {any} */ (variant), repo)).toEqual(expected);
  });
});

describe('variants', () => {
  const v = (/** @type {number} */ gib, quant = `Q${gib}`) => ({ filename: `m-${quant}.gguf`, quant, format: 'GGUF', size_bytes: gib * GiB });

  it('recommends the largest variant within 90 % of the memory, else the first Q4_K_M-like one, else the first', () => {
    const list = [v(4), v(6), v(9)];
    expect(recommendedVariant(list, 8 * GiB)).toBe(list[1]);
    const named = [v(2, 'Q8_0'), v(3, 'q4_k_s'), v(4, 'Q4_K_M')];
    expect(recommendedVariant(named, null)).toBe(named[1]);
    expect(recommendedVariant(named, 1 * GiB)).toBe(named[1]);
    expect(recommendedVariant([v(2, 'F16')], null)?.quant).toBe('F16');
    expect(recommendedVariant([{ filename: 'x', quant: '4 bit', format: 'MLX' }], null)?.quant).toBe('4 bit');
    expect(recommendedVariant([], 8 * GiB)).toBeNull();
  });

  it('keeps the chosen variant while offered (matched by file), else takes the recommended one', () => {
    const list = [v(4), v(6)];
    expect(keepVariant({ ...list[1] }, list, list[0])).toBe(list[1]);
    expect(keepVariant(v(9), list, list[0])).toBe(list[0]);
    expect(keepVariant(list[0], [], null)).toBeNull();
  });

  it('offers the details variants, else the result variants with sizes from a lone details variant', () => {
    const d = [v(1), v(2)];
    const r = [{ filename: 'a.gguf', quant: 'Q4', format: 'GGUF', repo_id: 'o/a' }, { filename: 'b.gguf', quant: 'Q8', format: 'GGUF', repo_id: 'o/b' }];
    expect(variantsToOffer(d, r)).toBe(d);
    expect(variantsToOffer([{ ...r[0], size_bytes: 7 }], r).map((x) => x.size_bytes)).toEqual([7, undefined]);
    expect(variantsToOffer([d[0]], [])).toEqual([d[0]]);
    expect(variantsToOffer(null, [r[0]])).toEqual([r[0]]);
  });

  it('lets Ollama take only GGUF files of a Hub repository', () => {
    const mlx = { filename: 'mlx-community/r-4bit', quant: '4bit', format: 'MLX' };
    expect(variantAllowed('ollama', hubResult, mlx)).toBe(false);
    expect(variantAllowed('lmstudio', hubResult, mlx)).toBe(true);
    expect(variantAllowed('ollama', hubResult, { filename: 'X.GGUF', quant: 'q', format: '' })).toBe(true);
    expect(variantAllowed('ollama', catResult, { filename: 'llama3.2:3b', quant: '3b', format: 'ollama' })).toBe(true);
  });

  it.each([
    [{ format: 'gguf', filename: 'x' }, 'GGUF'],
    [{ format: '', filename: 'a.MLX' }, 'MLX'],
    [{ format: '', filename: 'llama3.2:3b' }, 'Ollama'],
    [{ format: 'Safetensors', filename: 'x' }, 'Safetensors']
  ])('format label of %o is %s', (variant, label) => {
    expect(variantFormat(/** @type {any} */ (variant))).toBe(label);
  });
});

describe('targets', () => {
  const status = {
    ollama: { connected: false },
    lmstudio: { connected: true },
    custom: { a: { backend: 'ollama', connected: true }, b: { backend: 'lmstudio' }, c: { backend: 'openai', connected: true } }
  };
  const settings = {
    ollama_enabled: true,
    custom_providers: [
      { id: 'a', name: 'Box', enabled: true, api_type: 'auto' },
      { id: 'b', name: 'Studio', enabled: true },
      { id: 'c', name: 'Plain', enabled: true, api_type: 'openai' },
      { id: 'd', name: 'Off', enabled: false, api_type: 'ollama' },
      { id: 'e', name: 'Forced', enabled: true, api_type: 'ollama' }
    ]
  };

  it('lists Ollama, LM Studio and the custom providers that download like them', () => {
    expect(downloadTargets(settings, status)).toEqual([
      { id: 'ollama', kind: 'ollama', label: 'Ollama', connected: false },
      { id: 'lmstudio', kind: 'lmstudio', label: 'LM Studio', connected: true },
      { id: 'a', kind: 'ollama', label: 'Box', connected: true },
      { id: 'b', kind: 'lmstudio', label: 'Studio', connected: false },
      { id: 'e', kind: 'ollama', label: 'Forced', connected: false }
    ]);
    expect(downloadTargets({ ollama_enabled: false, lmstudio_enabled: false }, status)).toEqual([]);
  });

  it('chooses the current target while connected, else the first connected, else the first', () => {
    const offers = downloadTargets(settings, status);
    expect(chooseTarget('a', offers)).toBe('a');
    expect(chooseTarget('ollama', offers)).toBe('lmstudio');
    expect(chooseTarget(null, offers.filter((t) => !t.connected))).toBe('ollama');
    expect(chooseTarget('x', [])).toBeNull();
  });

  it('takes LM Studio for a Hub result with variants and no downloading kinds', () => {
    expect(pullableKinds({ source: 'huggingface', pullable_via: [] }, [q4])).toEqual(['lmstudio']);
    expect(pullableKinds({ source: 'huggingface' }, [])).toEqual([]);
    expect(pullableKinds(catResult, [])).toEqual(['ollama']);
  });
});

describe('installed, jobs and may-download', () => {
  const models = [
    { provider: 'ollama', name: 'LLAMA3.2:latest' },
    { provider: 'ollama', name: 'hf.co/o/r:Q4_K_M' },
    { provider: 'lmstudio', name: 'r-q4_k_m.gguf' }
  ];

  it('finds installed results and variants by their names', () => {
    expect(resultInstalled(models, 'ollama', catResult)).toBe(true);
    expect(resultInstalled(models, 'lmstudio', catResult)).toBe(false);
    expect(resultInstalled(models, 'ollama', hubResult)).toBe(true);
    expect(rowInstalled(models, { ...hubResult, pullable_via: ['lmstudio'] })).toBe(false);
    expect(variantInstalled(models, ollama, hubResult, q4)).toBe(true);
    expect(variantInstalled(models, lms, hubResult, q4)).toBe(true);
    expect(variantInstalled(models, lms, hubResult, { ...q4, filename: 'other.gguf' })).toBe(false);
    expect(variantInstalled(models, null, hubResult, q4)).toBe(false);
  });

  it('takes the newest job on a current target for one of the result names', () => {
    const jobs = {
      j1: { job_id: 'j1', provider: 'ollama', model: 'hf.co/o/r:Q4_K_M', status: 'completed', updated_at: '2025-01-01T00:00:00Z' },
      j2: { job_id: 'j2', provider: 'ollama', model: 'hf.co/o/r:Q8_0', status: 'downloading', updated_at: '2025-01-02T00:00:00Z' },
      j3: { job_id: 'j3', provider: 'gone', model: 'o/r', status: 'pending', updated_at: '2025-01-03T00:00:00Z' },
      j4: { job_id: 'j4', provider: 'ollama', model: 'o/r-other', status: 'pending', updated_at: '2025-01-04T00:00:00Z' }
    };
    expect(jobOfResult(jobs, hubResult, [ollama, lms])?.job_id).toBe('j2');
    expect(jobOfResult(jobs, { ...hubResult, pullable_via: ['lmstudio'] }, [ollama, lms])).toBeNull();
  });

  it.each([
    [{ target: ollama, job: null, installed: false, allowed: true }, true],
    [{ target: { ...ollama, connected: false }, job: null, installed: false, allowed: true }, false],
    [{ target: null, job: null, installed: false, allowed: true }, false],
    [{ target: ollama, job: { status: 'verifying' }, installed: false, allowed: true }, false],
    [{ target: ollama, job: { status: 'completed' }, installed: false, allowed: true }, false],
    [{ target: ollama, job: { status: 'failed' }, installed: false, allowed: true }, true],
    [{ target: ollama, job: null, installed: true, allowed: true }, false],
    [{ target: ollama, job: null, installed: false, allowed: false }, false]
  ])('may download %o: %s', (s, expected) => {
    expect(mayDownload(/** @type {any} */ (s))).toBe(expected);
  });
});

describe('capabilities, dates and tags', () => {
  it.each([
    [{ name: 'deepseek-r1' }, ['reasoning']],
    [{ name: 'm', description: 'Chain-of-thought thinking model' }, ['thinking']],
    [{ name: 'hermes-3' }, ['tools']],
    [{ name: 'm', tags: ['Tool-Use'] }, ['tools']],
    [{ name: 'm', pipeline_tag: 'image-text-to-text' }, ['vision']],
    [{ name: 'llava:7b' }, ['vision']],
    [{ name: 'm', pipeline_tag: 'text-to-image' }, ['image']],
    [{ name: 'flux.1-dev' }, ['image']],
    [{ name: 'whisper-large' }, ['voice']],
    [{ name: 'qwen2.5-omni' }, ['media']],
    [{ name: 'm', pipeline_tag: 'sentence-embeddings' }, ['embeddings']],
    [{ name: 'nomic-embed-text' }, ['embeddings']],
    [{ name: 'phi4-reasoning vision tts', formats: ['gguf'] }, ['reasoning', 'vision', 'voice']],
    [{ name: 'toolbox', description: 'thinker' }, []]
  ])('%o → %o', (result, keys) => {
    expect(capabilitiesOf(result).map((c) => c.key)).toEqual(keys);
  });

  it('writes dates per locale with the relative time, and leaves other texts alone', () => {
    const now = Date.parse('2025-03-10T00:00:00Z');
    expect(formatDate('2025-03-05T12:00:00Z', 'en', now)).toBe('Mar 5, 2025 (4d ago)');
    expect(formatDate('2025-03-05T12:00:00Z', 'tr', now)).toMatch(/^5 Mar 2025 \(4\S* /);
    expect(formatDate('yesterday', 'en', now)).toBe('yesterday');
  });

  it('summarises up to three tags and counts the rest', () => {
    expect(tagsSummary(['a', 'b', 'c', 'd', 'e'], 'en')).toBe('a, b, c, +2');
    expect(tagsSummary(['a', 'b'], 'en')).toBe('a, b');
    expect(tagsSummary(null, 'en')).toBe('');
  });
});
