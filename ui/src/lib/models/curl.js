// The ready-made cURL request the home page copies for a model. Model names and host names come
// from outside (providers, settings), so the text is quoted for a POSIX shell: pasting it runs
// curl with exactly these arguments and nothing else.

/** Characters a URL may hold that no POSIX shell treats specially in an unquoted word. */
const PLAIN_WORD = /^[A-Za-z0-9._~:/@%+,=-]+$/;

/**
 * The text as one single-quoted shell word; every "'" becomes "'\''".
 * @param {string} text
 */
export function shellQuote(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

/**
 * @param {string} bridgeUrl the gateway's base address ending in "/v1"
 * @param {string} modelId the model's gateway id
 */
export function curlCommand(bridgeUrl, modelId) {
  const url = `${bridgeUrl}/chat/completions`;
  const body = JSON.stringify({ model: modelId, messages: [{ role: 'user', content: 'Hello' }] });
  const urlWord = PLAIN_WORD.test(url) ? url : shellQuote(url);
  return `curl ${urlWord} -H 'Content-Type: application/json' -d ${shellQuote(body)}`;
}
