// Chats on the native paths as the official OpenAI SDK sees them: the built-in Ollama and
// LM Studio both point at the fake upstream, whose /api/chat (NDJSON) and /api/v1/chat
// (server-sent events) answer "Hello world" (tests/acceptance/native_routes.hpp).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const lumivane = process.env.LUMIVANE_URL;
const fake = process.env.FAKE_URL;
const client = new OpenAI({ baseURL: `${lumivane}/v1`, apiKey: 'unused', maxRetries: 0, timeout: 20000 });
const messages = [{ role: 'user', content: 'hi' }];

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
  settings.ollama_enabled = true;
  settings.ollama_url = fake;
  settings.lmstudio_enabled = true;
  settings.lmstudio_url = fake;
  await json(`${lumivane}/api/settings`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(settings),
  });
});

async function requests(path) {
  return (await json(`${fake}/__requests`)).filter((r) => r.path === path);
}

for (const model of ['ollama/m', 'lmstudio/m']) {
  test(`${model}: a streamed chat joins to the provider's text and ends with stop and [DONE]`, async () => {
    const nativePath = model.startsWith('ollama/') ? '/api/chat' : '/api/v1/chat';
    const before = (await requests(nativePath)).length;
    const stream = await client.chat.completions.create({ model, messages, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.equal(chunks.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'Hello world');
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    for (const c of chunks) assert.equal(c.model, model);
    assert.equal((await requests(nativePath)).length, before + 1);

    // The raw body ends with the end marker.
    const raw = await fetch(`${lumivane}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model, messages, stream: true }),
    });
    assert.equal(raw.status, 200);
    const text = await raw.text();
    assert.ok(text.endsWith('data: [DONE]\n\n'), JSON.stringify(text.slice(-80)));
  });

  test(`${model}: chat.completions.stream() gives the final completion`, async () => {
    const runner = client.chat.completions.stream({ model, messages });
    const completion = await runner.finalChatCompletion();
    assert.equal(completion.choices[0].message.role, 'assistant');
    assert.equal(completion.choices[0].message.content, 'Hello world');
    assert.equal(completion.choices[0].finish_reason, 'stop');
  });

  test(`${model}: a non-streamed chat is the accumulator's completion`, async () => {
    const completion = await client.chat.completions.create({ model, messages });
    assert.equal(completion.object, 'chat.completion');
    assert.equal(completion.model, model);
    assert.equal(completion.choices[0].message.content, 'Hello world');
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(completion.usage, { prompt_tokens: 4, completion_tokens: 3, total_tokens: 7 });
    if (model.startsWith('lmstudio/')) {
      assert.equal(completion.id, 'resp-lms-1');
    } else {
      // Made by the accumulator from the clock, not from the request's activity id.
      assert.match(completion.id, /^chatcmpl-[0-9a-f]+$/);
    }
  });
}

test('an Ollama error line is an APIError "boom", streamed or not', async () => {
  const stream = await client.chat.completions.create({ model: 'ollama/boom', messages, stream: true });
  await assert.rejects(
    async () => {
      for await (const chunk of stream) void chunk;
    },
    (err) => {
      assert.ok(err instanceof OpenAI.APIError, String(err));
      assert.equal(err.message, 'boom');
      return true;
    },
  );

  await assert.rejects(client.chat.completions.create({ model: 'ollama/boom', messages }), (err) => {
    assert.ok(err instanceof OpenAI.APIError, String(err));
    assert.equal(err.status, 502);
    assert.equal(err.error?.message, 'boom');
    return true;
  });
});

test('the native Ollama chat asks for the context the model was loaded with', async () => {
  const chats = await requests('/api/chat');
  const loads = await requests('/api/generate');
  assert.ok(chats.length > 0 && loads.length > 0);
  assert.equal(chats.at(-1).body.options.num_ctx, loads.at(-1).body.options.num_ctx);
  assert.equal(chats.at(-1).body.stream, true);
});
