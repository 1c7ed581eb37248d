// Unexpected errors of the client-side router go to the console and nowhere else; the error
// page shows the status and message of the failed navigation.

/** @type {import('@sveltejs/kit').HandleClientError} */
export function handleError({ error }) {
  console.error(error);
}
