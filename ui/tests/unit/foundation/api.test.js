import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  apiRequest,
  bootSettings,
  cleanErrorText,
  computeApiBase,
  errorText,
  formatBytes,
  immediateApiBase,
  loadErrorText,
  modelCapabilities,
  modelDetails,
  probeHealth,
  pullModel,
  pullStatus,
  requestProviderScan,
  resetApiBaseForTests,
  searchModels,
  searchQuery
} from '$lib/api.js';

const long = 'x'.repeat(200);

describe('errorText', () => {
  it.each([
    ['JSON error object', 502, 'Bad Gateway', JSON.stringify({ error: { message: 'boom' } }), 'boom'],
    ['JSON error text', 400, 'Bad Request', JSON.stringify({ error: 'nope' }), 'nope'],
    ['JSON message', 400, 'Bad Request', JSON.stringify({ message: 'said' }), 'said'],
    ['plain body', 502, 'Bad Gateway', 'model not found', 'model not found'],
    ['empty body', 404, 'Not Found', '', 'Not Found'],
    ['empty body, no status text', 503, '', '', 'HTTP 503'],
    ['HTML page', 500, 'Internal Server Error', '  <!DOCTYPE html><html></html>', 'HTTP 500'],
    ['html tag any case', 500, 'x', '<HTML><body>x</body></HTML>', 'HTTP 500'],
    ['200-character plain body', 502, 'Bad Gateway', long, 'HTTP 502'],
    ['200-character JSON without error keys', 500, 'x', JSON.stringify({ detail: long }), `${JSON.stringify({ detail: long }).slice(0, 160)}…`],
    ['JSON with empty error message', 500, 'x', JSON.stringify({ error: { message: '' } }), JSON.stringify({ error: { message: '' } })],
    ['JSON that is not an object', 500, 'x', '42', '42']
  ])('%s', (_name, status, statusText, body, expected) => {
    expect(errorText(status, statusText, body)).toBe(expected);
  });
});

describe('loadErrorText', () => {
  it.each([
    ['Ollama load failed: 500 Internal Server Error: out of memory', ': out of memory'],
    ['LM Studio load failed: 400 Bad Request model missing', 'LM Studio load failed: 400 Bad Request model missing'],
    [`LM Studio load failed: 400 Bad Request ${JSON.stringify({ error: { message: 'no memory' } })}`, 'no memory'],
    ['', 'Failed to load model.'],
    ['   ', 'Failed to load model.'],
    [JSON.stringify({ message: '  trimmed  ' }), 'trimmed'],
    // Ollama's own answers carry a text error: its text, never the JSON around it.
    ['Ollama load failed: 500 Internal Server Error {"error":"model requires more system memory"}', 'model requires more system memory'],
    ['Ollama load failed: 500 Internal Server Error: {"error":"  "}', ': {"error":"  "}'],
    // A provider that cannot be reached: what went wrong, without the server's wording around it.
    [
      'error sending request for url (http://127.0.0.1:11434/api/generate): could not connect: Connection refused',
      'Could not connect: Connection refused'
    ],
    ['error reading response body for url (http://h/x): answer too large', 'Answer too large'],
    ['lm studio LOAD FAILED: 400 Bad Request: x', ': x'],
    ['something else entirely', 'something else entirely']
  ])('%j → %j', (input, expected) => {
    expect(loadErrorText(input)).toBe(expected);
  });
});

describe('cleanErrorText', () => {
  it.each([
    ['HuggingFace details failed: 404 Not Found', 'HuggingFace details failed: 404 Not Found'],
    ['HuggingFace details failed: 401 Unauthorized {"error":"Invalid credentials"}', 'Invalid credentials'],
    [
      'error sending request for url (https://hub.example/api/models/a/b): could not connect: Could not resolve host: hub.example',
      'Could not connect: Could not resolve host: hub.example'
    ],
    ['error sending request for url (https://hub.example/x): ', 'error sending request for url (https://hub.example/x):'],
    // Only the provider's prefix of a failed load is the load dialog's own rule.
    ['Ollama load failed: 500 Internal Server Error: out of memory', 'Ollama load failed: 500 Internal Server Error: out of memory']
  ])('%j → %j', (input, expected) => {
    expect(cleanErrorText(input)).toBe(expected);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '—'],
    [null, '—'],
    [undefined, '—'],
    [500, '500.0 B'],
    [1023, '1023.0 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [1099511627776, '1.0 TB'],
    [1099511627776 * 2048, '2048.0 TB']
  ])('%s → %s', (bytes, expected) => {
    expect(formatBytes(/** @type {any} */ (bytes))).toBe(expected);
  });
});

describe('query encodings', () => {
  it.each([
    [{ provider: 'all', offset: 0, limit: 10 }, 'offset=0&limit=10'],
    [{ q: '', provider: 'ollama', format: '', task: '', sort: '' }, 'provider=ollama'],
    [
      { limit: 10, offset: 20, sort: 'newest', task: 'embeddings', format: 'gguf', provider: 'huggingface', q: 'llama 3' },
      'q=llama+3&provider=huggingface&format=gguf&task=embeddings&sort=newest&offset=20&limit=10'
    ]
  ])('searchQuery(%o) = %s', (params, expected) => {
    expect(searchQuery(params)).toBe(expected);
  });
});

describe('apiRequest and the typed calls', () => {
  /** @type {any[]} */
  let calls;
  beforeEach(() => {
    resetApiBaseForTests();
    calls = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url, init) => {
        calls.push({ url, init });
        if (String(url).includes('/fail')) return new Response('{"error":{"message":"boom"}}', { status: 502, statusText: 'Bad Gateway' });
        if (String(url).includes('/notjson')) return new Response('not json', { status: 200 });
        return new Response('{"ok":true}', { status: 200 });
      })
    );
  });
  afterEach(() => resetApiBaseForTests());

  it('sends Content-Type on every request and never credentials or Authorization', async () => {
    await apiRequest('/api/status');
    await apiRequest('/api/settings', { method: 'PUT', body: '{}' });
    for (const { init } of calls) {
      expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
      expect(init.credentials).toBe('omit');
    }
    expect(calls.map((c) => c.init.method)).toEqual(['GET', 'PUT']);
    // jsdom's page origin is the base in a browser.
    expect(calls[0].url).toBe(`${location.origin}/api/status`);
  });

  it('fails with the error text, or the parser error on a 2xx body that is not JSON', async () => {
    await expect(apiRequest('/fail')).rejects.toThrow(/^boom$/);
    await expect(apiRequest('/notjson')).rejects.toThrow(SyntaxError);
  });

  it('encodes each call as the server reads it', async () => {
    await searchModels({ provider: 'all', offset: 0, limit: 10 });
    await modelDetails({ source: 'huggingface', id: 'org/a b', siblings: ['x/y', 'z/w'] });
    await modelDetails({ source: 'ollama', id: 'llama3', siblings: [] });
    await modelCapabilities('lmstudio', 'a b/c');
    await pullModel({ provider: 'ollama', name: 'llama3', filename: '' });
    await pullModel({ provider: 'lmstudio', name: 'org/repo', filename: 'q4.gguf' });
    await pullStatus('job 1');
    const paths = calls.map((c) => String(c.url).slice(location.origin.length));
    expect(paths).toEqual([
      '/api/models/search?offset=0&limit=10',
      '/api/models/details?source=huggingface&id=org%2Fa+b&siblings=x%2Fy%2Cz%2Fw',
      '/api/models/details?source=ollama&id=llama3',
      '/api/models/capabilities?provider=lmstudio&model=a%20b%2Fc',
      '/api/models/pull',
      '/api/models/pull',
      '/api/models/pull/job 1'
    ]);
    expect(calls[4].init.body).toBe('{"provider":"ollama","name":"llama3"}');
    expect(calls[5].init.body).toBe('{"provider":"lmstudio","name":"org/repo","filename":"q4.gguf"}');
  });

  it("the boot's direct reads look at the status only, at the page's base or a given one", async () => {
    vi.mocked(fetch).mockImplementation(async (url, init) => {
      calls.push({ url, init });
      if (String(url).startsWith('http://down')) throw new TypeError('Failed to fetch');
      if (String(url).startsWith('http://sick')) return new Response('<html>', { status: 503 });
      return new Response(String(url).endsWith('/api/settings') ? '{"setup_complete":true}' : 'ok', { status: 200 });
    });
    expect(await probeHealth()).toBe(true);
    expect(await probeHealth('http://sick:1')).toBe(false);
    expect(await probeHealth('http://down:1')).toBe(false);
    expect(await bootSettings()).toEqual({ setup_complete: true });
    await expect(requestProviderScan('http://down:1')).resolves.toBeUndefined();
    expect(calls.map((c) => String(c.url))).toEqual([
      `${location.origin}/api/health`,
      'http://sick:1/api/health',
      'http://down:1/api/health',
      `${location.origin}/api/settings`,
      'http://down:1/api/boot/providers'
    ]);
    for (const { init } of calls) expect(init.credentials).toBe('omit');
  });
});

describe('API base', () => {
  const at = (/** @type {string} */ href) => {
    const u = new URL(href);
    return { protocol: u.protocol, hostname: u.hostname, origin: u.origin, search: u.search };
  };
  const asks = (/** @type {unknown} */ answer) => vi.fn(async () => answer);

  it.each([
    ['desktop page from the server on 127.0.0.1', 'http://127.0.0.1:8787/models', true, 'http://127.0.0.1:8787', false],
    ['desktop page from the own .localhost name', 'https://lumivane.localhost/', true, 'https://lumivane.localhost', false],
    ['desktop page from localhost', 'http://localhost:9000/', true, 'http://localhost:9000', false],
    ['desktop page from the shell origin', 'lumivane://localhost/splash', true, 'http://127.0.0.1:4242', true],
    ['desktop page from another host', 'http://192.168.1.7:8787/', true, 'http://127.0.0.1:4242', true],
    ['browser page from any host', 'http://192.168.1.7:8787/', false, 'http://192.168.1.7:8787', false],
    ['browser page from a file', 'file:///tmp/index.html', false, 'http://127.0.0.1:8787', false],
    ['own page without a shell, ?api= named', 'lumivane://localhost/splash?api=http://127.0.0.1:5000/', false, 'http://127.0.0.1:5000', false],
    ['own page without a shell, ?api= not http', 'lumivane://localhost/splash?api=javascript:alert(1)', false, 'http://127.0.0.1:8787', false],
    ['served page ignores ?api=', 'http://192.168.1.7:8787/?api=http://elsewhere:1', false, 'http://192.168.1.7:8787', false],
    ['desktop shell origin ignores ?api=', 'lumivane://localhost/splash?api=http://elsewhere:1', true, 'http://127.0.0.1:4242', true]
  ])('%s', async (_name, href, bridge, expected, asked) => {
    const invoke = asks('http://127.0.0.1:4242/');
    expect(await computeApiBase({ location: at(href), bridge, invoke })).toBe(expected);
    expect(invoke.mock.calls.length > 0).toBe(asked);
  });

  it.each([[''], ['   '], [42], [null]])('get_api_base answering %j fails', async (answer) => {
    await expect(computeApiBase({ location: at('lumivane://localhost/'), bridge: true, invoke: asks(answer) })).rejects.toThrow(
      `Invalid API base: ${typeof answer === 'string' ? answer : JSON.stringify(answer)}`
    );
  });

  it('a shell that cannot answer: ?api= on the own scheme stands in, else the failure stands', async () => {
    const fails = vi.fn(async () => {
      throw new Error('the page bridge is not available');
    });
    const own = at('lumivane://localhost/splash?api=http://127.0.0.1:5000');
    expect(await computeApiBase({ location: own, bridge: true, invoke: fails })).toBe('http://127.0.0.1:5000');
    for (const href of ['lumivane://localhost/splash', 'http://192.168.1.7:8787/?api=http://elsewhere:1']) {
      await expect(computeApiBase({ location: at(href), bridge: true, invoke: fails })).rejects.toThrow('the page bridge is not available');
    }
  });

  it('outside a page is the default base', async () => {
    expect(await computeApiBase({ location: null, bridge: false, invoke: asks('') })).toBe('http://127.0.0.1:8787');
  });

  it.each([
    ['resolved', 'http://x:1', 'lumivane://localhost/', true, 'http://x:1'],
    ['page from the server', null, 'https://lumivane.localhost:8443/models', true, 'https://lumivane.localhost:8443'],
    ['shell origin, desktop', null, 'lumivane://localhost/splash', true, Error],
    ['shell origin, no bridge', null, 'lumivane://localhost/splash', false, 'http://127.0.0.1:8787']
  ])('immediate base: %s', (_name, resolved, href, bridge, expected) => {
    const env = { resolved, location: at(href), bridge };
    if (expected === Error) expect(() => immediateApiBase(env)).toThrow('API base not ready');
    else expect(immediateApiBase(env)).toBe(expected);
  });
});
