// Where the local server answers, for pages that are not loaded from it (the splash window's
// page comes from the application itself). A stand-in until the shell answers the question:
// an explicit ?api= address, else the page's own origin when it was loaded over HTTP(S), else
// the server's default address.
export const DEFAULT_API_BASE = 'http://127.0.0.1:8787';

/** @param {Location} location */
export function apiBaseFor(location) {
  const explicit = new URLSearchParams(location.search).get('api');
  if (explicit && /^https?:\/\//i.test(explicit)) return explicit.replace(/\/$/, '');
  if (location.protocol === 'http:' || location.protocol === 'https:') return location.origin;
  return DEFAULT_API_BASE;
}
