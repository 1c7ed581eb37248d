// Small scripted stand-ins for the outside providers (Ollama, LM Studio, an OpenAI-compatible
// server), each a real HTTP server on a loopback port. Every fake records the requests it got
// and answers from a route table the test may change at any time.
import http from 'node:http';

/**
 * @typedef {{ method: string, path: string, query: string, headers: http.IncomingHttpHeaders, body: string, at: number }} RecordedRequest
 * @typedef {{ status?: number, json?: unknown, text?: string, headers?: Record<string, string>, delayMs?: number }} Reply
 * @typedef {(req: RecordedRequest) => Reply | Promise<Reply>} Handler
 */

/**
 * A scripted HTTP peer. `routes` maps "METHOD /path" to a reply or a handler; unknown routes
 * answer 404 {"error":"not found"}.
 * @param {Record<string, Reply | Handler>} [routes]
 */
export async function startFakePeer(routes = {}) {
  /** @type {RecordedRequest[]} */
  const requests = [];
  const table = new Map(Object.entries(routes));
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://fake');
      /** @type {RecordedRequest} */
      const rec = {
        method: req.method ?? 'GET',
        path: url.pathname,
        query: url.search,
        headers: req.headers,
        body: Buffer.concat(chunks).toString('utf8'),
        at: Date.now()
      };
      requests.push(rec);
      const entry = table.get(`${rec.method} ${rec.path}`);
      /** @type {Reply} */
      let reply;
      try {
        reply = typeof entry === 'function' ? await entry(rec) : (entry ?? { status: 404, json: { error: 'not found' } });
      } catch (e) {
        reply = { status: 500, text: String(e) };
      }
      if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
      const body = reply.text !== undefined ? reply.text : JSON.stringify(reply.json ?? {});
      res.writeHead(reply.status ?? 200, {
        'Content-Type': reply.text !== undefined ? 'text/plain' : 'application/json',
        ...reply.headers
      });
      res.end(body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${address.port}`,
    port: address.port,
    requests,
    /** Requests to one route. @param {string} method @param {string} path */
    requestsTo: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    /** Sets or replaces a route. @param {string} route "METHOD /path" @param {Reply | Handler} reply */
    on(route, reply) {
      table.set(route, reply);
    },
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve(undefined)));
    }
  };
}

/**
 * A fake Ollama: `models` are tag entries ({ name, size, details }), `running` the names of the
 * loaded ones. Change `fake.state` to change what it reports next.
 * @param {{ version?: string, models?: { name: string, size?: number, details?: object }[], running?: string[] }} [script]
 */
export async function startFakeOllama(script = {}) {
  const state = {
    version: script.version ?? '0.5.7',
    models: script.models ?? [{ name: 'llama3:latest', size: 4661224676, details: { format: 'gguf', family: 'llama', parameter_size: '8.0B', quantization_level: 'Q4_0' } }],
    running: script.running ?? []
  };
  const peer = await startFakePeer({
    'GET /api/version': () => ({ json: { version: state.version } }),
    'GET /api/tags': () => ({ json: { models: state.models } }),
    'GET /api/ps': () => ({
      json: { models: state.running.map((name) => ({ name, size_vram: 1024, context_length: 4096, expires_at: '2030-01-01T00:00:00Z' })) }
    }),
    'POST /api/show': () => ({ json: { parameters: 'num_ctx 4096' } }),
    'POST /api/generate': (req) => {
      const body = JSON.parse(req.body || '{}');
      if (body.keep_alive === 0) state.running = state.running.filter((n) => n !== body.model);
      else if (!state.running.includes(body.model)) state.running.push(body.model);
      return { json: { done: true } };
    }
  });
  return Object.assign(peer, { state });
}

/**
 * A fake LM Studio: `models` are rows of GET /api/v1/models ({ key, state, loaded_instances, ... }).
 * @param {{ models?: object[] }} [script]
 */
export async function startFakeLmStudio(script = {}) {
  const state = { models: script.models ?? [{ key: 'qwen2.5-7b-instruct', type: 'llm', state: 'not-loaded' }] };
  const peer = await startFakePeer({
    'GET /api/v1/models': () => ({ json: { object: 'list', models: state.models } })
  });
  return Object.assign(peer, { state });
}

/**
 * A fake OpenAI-compatible server (a custom provider): GET /v1/models lists `models`.
 * @param {{ models?: string[] }} [script]
 */
export async function startFakeOpenAi(script = {}) {
  const state = { models: script.models ?? ['gpt-test'] };
  const peer = await startFakePeer({
    'GET /v1/models': () => ({ json: { object: 'list', data: state.models.map((id) => ({ id, object: 'model' })) } })
  });
  return Object.assign(peer, { state });
}
