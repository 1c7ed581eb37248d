// Where the local server answers by default, and the one way a page outside the server and
// without the shell names another: an explicit ?api= address on a page of the application's
// own (file or custom scheme). Pages loaded over HTTP(S) always talk to their own origin, so a
// link can never point a served dashboard at another server.
export const DEFAULT_API_BASE = 'http://127.0.0.1:8787';

/**
 * The ?api= address of a query, without its trailing slash; null when absent or not http(s).
 * @param {string | undefined} search
 */
export function explicitApiBase(search) {
  const explicit = new URLSearchParams(search ?? '').get('api');
  return explicit && /^https?:\/\/[^/]/i.test(explicit) ? explicit.replace(/\/$/, '') : null;
}
