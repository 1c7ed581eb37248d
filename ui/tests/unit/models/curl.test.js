import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { curlCommand } from '$lib/models/curl.js';

const body = (/** @type {string} */ model) =>
  JSON.stringify({ model, messages: [{ role: 'user', content: 'Hello' }] });

describe('the copied cURL text', () => {
  it('is exactly the plain form for ordinary names', () => {
    expect(curlCommand('http://127.0.0.1:8787/v1', 'ollama/llama3.2:3b')).toBe(
      `curl http://127.0.0.1:8787/v1/chat/completions -H 'Content-Type: application/json' -d '${body('ollama/llama3.2:3b')}'`
    );
  });

  // A fake curl on PATH records the arguments it gets, one per NUL-terminated record; the
  // text runs in an empty directory so that any command smuggled in would leave a file.
  const dir = mkdtempSync(join(tmpdir(), 'lumivane-curl-'));
  const bin = join(dir, 'bin');
  const work = join(dir, 'work');
  const record = join(dir, 'args');
  execFileSync('mkdir', [bin, work]);
  writeFileSync(join(bin, 'curl'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done > '${record}'\n`);
  chmodSync(join(bin, 'curl'), 0o755);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  /** @param {string} text */
  function runInShell(text) {
    rmSync(record, { force: true });
    execFileSync('sh', ['-c', text], { cwd: work, env: { PATH: `${bin}:/usr/bin:/bin` } });
    return readFileSync(record, 'utf8').split('\0').slice(0, -1);
  }

  it.each([
    ['http://127.0.0.1:8787/v1', "ollama/a'b; touch x"],
    ['http://127.0.0.1:8787/v1', "custom/lab/$(touch y)`touch z`'\"\\n"],
    ["https://host;touch w'q$(id)/v1", 'lmstudio/org/model?*[a]']
  ])('hands curl exactly its arguments (%s, %s)', (bridge, model) => {
    const args = runInShell(curlCommand(bridge, model));
    expect(args).toEqual([
      `${bridge}/chat/completions`,
      '-H',
      'Content-Type: application/json',
      '-d',
      body(model)
    ]);
    expect(JSON.parse(args[4]).model).toBe(model);
    expect(readdirSync(work)).toEqual([]);
    expect(existsSync(join(work, 'x'))).toBe(false);
  });
});
