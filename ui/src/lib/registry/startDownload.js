// Starting a download from the details sidebar: the pull request, the job put into the job
// store at once (a "pending" stand-in when its first read fails), and a line in the developer
// log; a refused start goes to the search alert and a toast.
import { pullModel, pullStatus } from '$lib/api.js';
import { lookupMessage } from '$lib/messages.js';
import { appendLog } from '$lib/devLog.js';
import { pullJobsStore } from '$lib/stores.js';
import { errorToast } from '$lib/toasts.js';
import { downloadRequest } from './downloads.js';

/**
 * @param {{
 *   targetId: string, variant: import('./downloads.js').Variant | null, pullRepoId: string | null,
 *   result: any, targets: import('./downloads.js').Target[], locale: string,
 *   setMessage: (text: string) => void
 * }} p
 */
export async function startDownload(p) {
  const target = p.targets.find((t) => t.id === p.targetId);
  if (!target) return;
  const { name, filename } = downloadRequest(target.kind, p.result, p.variant, p.pullRepoId);
  p.setMessage('');
  /** @type {any} */
  let reply;
  try {
    reply = await pullModel({ provider: target.id, name, filename });
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    p.setMessage(text);
    errorToast(text, p.locale, { title: `${target.id}/${name}` });
    return;
  }
  const jobId = String(reply?.job_id ?? '');
  /** @type {import('$lib/types.js').PullJob} */
  let job;
  try {
    job = await pullStatus(jobId);
  } catch {
    job = {
      job_id: jobId,
      provider: target.id,
      model: name,
      status: 'pending',
      total_bytes: 0,
      downloaded_bytes: 0,
      percent: 0,
      message: '',
      error: null,
      updated_at: new Date().toISOString()
    };
  }
  pullJobsStore.update((jobs) => ({ ...jobs, [jobId]: job }));
  appendLog(`${target.id}/${name}: ${lookupMessage(p.locale, 'downloadQueued')}`, 'info');
}
