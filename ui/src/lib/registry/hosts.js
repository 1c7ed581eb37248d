// The outside places the registry pages name: the Hub's short host (the registry prefix Ollama
// takes in a pull name), the Ollama library site, and the origins a README image may load from.

/** The Hub's short host name, as in "hf.co/owner/repo:Q4_K_M". */
export const HF_SHORT_HOST = 'hf.co';

/** The Ollama library site; README images under "/assets/" and "/public/" live there. */
export const OLLAMA_LIBRARY_ORIGIN = 'https://ollama.com';

/** The origins a README image may come from: the Hub, its upload CDN, the code host, its raw host, the Ollama library. */
export const README_IMAGE_ORIGINS = Object.freeze([
  'https://huggingface.co',
  'https://cdn-uploads.huggingface.co',
  'https://github.com',
  'https://raw.githubusercontent.com',
  OLLAMA_LIBRARY_ORIGIN
]);
