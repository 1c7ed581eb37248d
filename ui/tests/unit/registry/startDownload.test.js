import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$lib/api.js', async (importOriginal) => ({
  ...(await importOriginal()),
  pullModel: vi.fn(),
  pullStatus: vi.fn()
}));

const api = await import('$lib/api.js');
const { logsStore } = await import('$lib/devLog.js');
const { pullJobsStore } = await import('$lib/stores.js');
const { toastStore } = await import('$lib/toasts.js');
const { startDownload } = await import('$lib/registry/startDownload.js');

const hub = { id: 'hf:o/r', name: 'o/r', source: 'huggingface', pullable_via: ['ollama', 'lmstudio'] };
const q4 = { filename: 'r-Q4_K_M.gguf', quant: 'Q4_K_M', format: 'GGUF' };
const targets = [
  { id: 'ollama', kind: /** @type {const} */ ('ollama'), label: 'Ollama', connected: true },
  { id: 'box', kind: /** @type {const} */ ('lmstudio'), label: 'Box', connected: true }
];

describe('starting a download', () => {
  /** @type {string[]} */
  let messages;
  const run = (/** @type {string} */ targetId) =>
    startDownload({ targetId, variant: q4, pullRepoId: null, result: hub, targets, locale: 'en', setMessage: (m) => messages.push(m) });

  beforeEach(() => {
    messages = [];
    pullJobsStore.set({});
    logsStore.set([]);
    toastStore.set([]);
    vi.mocked(api.pullModel).mockReset();
    vi.mocked(api.pullStatus).mockReset();
  });

  it('stores a pending stand-in when the job cannot be read, and logs the queued line', async () => {
    vi.mocked(api.pullModel).mockResolvedValue({ job_id: 'j1' });
    vi.mocked(api.pullStatus).mockRejectedValue(new Error('HTTP 500'));
    await run('ollama');
    expect(api.pullModel).toHaveBeenCalledWith({ provider: 'ollama', name: 'hf.co/o/r:Q4_K_M', filename: null });
    expect(get(pullJobsStore).j1).toMatchObject({ job_id: 'j1', provider: 'ollama', model: 'hf.co/o/r:Q4_K_M', status: 'pending', percent: 0, total_bytes: 0, downloaded_bytes: 0 });
    expect(get(logsStore).map((l) => [l.level, l.text])).toEqual([['info', 'ollama/hf.co/o/r:Q4_K_M: Queued']]);
    expect(messages).toEqual(['']);
  });

  it('stores the job as read, sending the file to an LM Studio-like target', async () => {
    /** @type {import('$lib/types.js').PullJob} */
    const job = { job_id: 'j2', provider: 'box', model: 'o/r', status: 'downloading', percent: 10, total_bytes: null, downloaded_bytes: null, message: '', error: null, updated_at: '' };
    vi.mocked(api.pullModel).mockResolvedValue({ job_id: 'j2' });
    vi.mocked(api.pullStatus).mockResolvedValue(job);
    await run('box');
    expect(api.pullModel).toHaveBeenCalledWith({ provider: 'box', name: 'o/r', filename: 'r-Q4_K_M.gguf' });
    expect(get(pullJobsStore).j2).toEqual(job);
  });

  it('shows a refused start in the search alert and a toast titled with the target and name', async () => {
    vi.mocked(api.pullModel).mockRejectedValue(new Error('provider has no download API'));
    await run('ollama');
    expect(messages).toEqual(['', 'provider has no download API']);
    expect(get(toastStore).map((t) => [t.title, t.message])).toEqual([['ollama/hf.co/o/r:Q4_K_M', 'provider has no download API']]);
    expect(get(pullJobsStore)).toEqual({});
  });

  it('does nothing for a target that is not in the list', async () => {
    await run('gone');
    expect(api.pullModel).not.toHaveBeenCalled();
    expect(messages).toEqual([]);
  });
});
