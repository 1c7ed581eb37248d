// The /v1 gateway as the official OpenAI SDK sees it, against a fake OpenAI-compatible
// provider "fake" (tests/acceptance/fake_upstream.cpp) configured as a custom provider.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const lumivane = process.env.LUMIVANE_URL;
const fake = process.env.FAKE_URL;
const client = new OpenAI({ baseURL: `${lumivane}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 20000 });

async function json(url, init) {
  const res = await fetch(url, init);
  assert.equal(res.status, 200, `${init?.method ?? 'GET'} ${url} answered ${res.status}: ${await res.clone().text()}`);
  return res.json();
}

before(async () => {
  for (let i = 0; ; ++i) {
    try {
      if ((await fetch(`${lumivane}/api/health`)).ok) break;
    } catch {}
    if (i > 100) throw new Error('Lumivane did not answer /api/health');
    await new Promise((r) => setTimeout(r, 100));
  }
  const settings = await json(`${lumivane}/api/settings`);
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  settings.custom_providers = [
    { id: 'fake', name: 'Fake', url: fake, token: null, enabled: true, api_type: 'openai' },
  ];
  await json(`${lumivane}/api/settings`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(settings),
  });
});

test('models.list() lists the fake provider models under their gateway names', async () => {
  const ids = [];
  for await (const model of client.models.list()) ids.push(model.id);
  assert.ok(ids.includes('custom/fake/m'), JSON.stringify(ids));
  assert.ok(ids.includes('custom/fake/emb'), JSON.stringify(ids));
});

// What the fake provider received so far for one model on one path.
async function received(path, model) {
  const all = await json(`${fake}/__requests`);
  return all.filter((r) => r.path === path && r.body?.model === model);
}

test('a streamed chat carries the gateway name in every chunk and the provider text in its deltas', async () => {
  const stream = await client.chat.completions.create({
    model: 'custom/fake/m',
    messages: [{ role: 'user', content: 'hi' }],
    stream: true,
  });
  let text = '';
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    assert.equal(chunk.model, 'custom/fake/m');
    assert.match(chunk.id, /^chatcmpl-/);
    text += chunk.choices[0]?.delta?.content ?? '';
  }
  assert.ok(chunks >= 4, `only ${chunks} chunks`);
  assert.equal(text, 'Hello world');
});

test('a non-streamed chat is aggregated from a stream the gateway asked for', async () => {
  const before = (await received('/v1/chat/completions', 'm')).length;
  const completion = await client.chat.completions.create({
    model: 'custom/fake/m',
    messages: [{ role: 'user', content: 'hi' }],
  });
  assert.equal(completion.object, 'chat.completion');
  assert.equal(completion.model, 'custom/fake/m');
  assert.equal(completion.choices[0].message.content, 'Hello world');
  assert.equal(completion.choices[0].finish_reason, 'stop');
  assert.deepEqual(completion.usage, { prompt_tokens: 3, completion_tokens: 3, total_tokens: 6 });
  const sent = (await received('/v1/chat/completions', 'm')).slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body.stream, true);
  assert.deepEqual(sent[0].body.stream_options, { include_usage: true });
});

test('chat.completions.stream() assembles the final completion', async () => {
  const runner = client.chat.completions.stream({
    model: 'custom/fake/m',
    messages: [{ role: 'user', content: 'hi' }],
  });
  const deltas = [];
  runner.on('content', (delta) => deltas.push(delta));
  const final = await runner.finalChatCompletion();
  assert.equal(final.choices[0].message.content, 'Hello world');
  assert.equal(final.choices[0].message.role, 'assistant');
  assert.equal(deltas.join(''), 'Hello world');
});

test('embeddings come back as floats and as base64', async () => {
  const floats = await client.embeddings.create({ model: 'custom/fake/emb', input: 'x', encoding_format: 'float' });
  assert.deepEqual(floats.data[0].embedding, [0.5, -1, 0.25]);
  assert.equal(floats.model, 'emb');
  // The SDK asks for base64 by default and decodes it itself.
  const decoded = await client.embeddings.create({ model: 'custom/fake/emb', input: ['x', 'y'] });
  assert.equal(decoded.data.length, 2);
  assert.deepEqual(Array.from(decoded.data[1].embedding), [0.5, -1, 0.25]);
  const raw = await client.embeddings.create({ model: 'custom/fake/emb', input: 'x', encoding_format: 'base64' });
  assert.equal(typeof raw.data[0].embedding, 'string');
  const bytes = Buffer.from(raw.data[0].embedding, 'base64');
  assert.deepEqual(Array.from(new Float32Array(bytes.buffer, bytes.byteOffset, 3)), [0.5, -1, 0.25]);
});

test('rerank passes through client.post', async () => {
  const answer = await client.post('/rerank', {
    body: { model: 'custom/fake/m', query: 'q', documents: ['a', 'b'] },
  });
  assert.deepEqual(
    answer.results.map((r) => r.index),
    [0, 1],
  );
  assert.equal(answer.model, 'm');
});

test('a custom form without a model is an APIError 400', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'custom/abc', messages: [{ role: 'user', content: 'hi' }] }),
    (err) => {
      assert.ok(err instanceof OpenAI.APIError, String(err));
      assert.equal(err.status, 400);
      assert.equal(err.error.message, 'Custom provider model must use custom/{id}/{model}');
      assert.equal(err.type, 'invalid_request_error');
      return true;
    },
  );
});

test('a force-stopped non-streamed chat fails with 500 and is not retried', async () => {
  // Retries allowed: the gateway's answer must tell the SDK not to use them.
  const retrying = new OpenAI({ baseURL: `${lumivane}/v1`, apiKey: 'unused', maxRetries: 2, timeout: 20000 });
  const before = (await received('/v1/chat/completions', 'slow')).length;
  const pending = retrying.chat.completions.create({
    model: 'custom/fake/slow',
    messages: [{ role: 'user', content: 'hi' }],
  });
  pending.catch(() => {});
  for (let i = 0; (await received('/v1/chat/completions', 'slow')).length === before; ++i) {
    if (i > 100) throw new Error('the chat never reached the provider');
    await new Promise((r) => setTimeout(r, 50));
  }
  const stopped = await json(`${lumivane}/api/models/force-stop`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ provider: 'fake', model: 'slow' }),
  });
  assert.deepEqual(stopped, { aborted: 1, ok: true });
  await assert.rejects(pending, (err) => {
    assert.ok(err instanceof OpenAI.APIError, String(err));
    assert.equal(err.status, 500);
    assert.equal(err.error.message, 'inference task terminated unexpectedly');
    return true;
  });
  assert.equal((await received('/v1/chat/completions', 'slow')).length, before + 1);
});
