// The dashboard runs only in the page: every route is prerendered as an empty document that
// the router fills in, and addresses have no trailing slash ("/models" is models.html).
export const prerender = true;
export const ssr = false;
export const trailingSlash = 'never';
