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
