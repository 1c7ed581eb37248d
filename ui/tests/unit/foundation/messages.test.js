import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fillMessage, formatMessage, lookupMessage, messageKeys, messages } from '$lib/messages.js';

describe('message dictionary', () => {
  it('holds 388 keys, the same in both maps and in the same order, none empty', () => {
    expect(messageKeys).toHaveLength(388);
    expect(Object.keys(messages.tr)).toEqual(Object.keys(messages.en));
    for (const locale of ['en', 'tr']) {
      for (const key of messageKeys) expect(messages[locale][key], `${locale}.${key}`).toMatch(/\S/);
    }
    expect(messageKeys.slice(0, 3)).toEqual(['appName', 'tagline', 'bootStarting']);
    expect(messageKeys.at(-1)).toBe('retry');
  });

  it.each([
    ['tr', 'installProgress', { percent: 42 }, '%42'],
    ['en', 'installProgress', { percent: 42 }, '42%'],
    ['de', 'exit', {}, 'Exit'],
    ['tr', 'exit', {}, 'Çıkış'],
    ['en', 'bootStep', { n: 1 }, 'Step 1/{total}']
  ])('(%s, %s) filled with %o gives %s', (locale, key, values, expected) => {
    expect(formatMessage(locale, key, values)).toBe(expected);
  });

  it('fills only the first occurrence of a placeholder', () => {
    expect(fillMessage('{n} and {n}', { n: 3 })).toBe('3 and {n}');
  });

  it('names the development start command where the server cannot be reached', () => {
    expect(lookupMessage('en', 'serverUnreachable')).toBe(
      'Cannot reach Lumivane server. Restart the app or run `make run`.'
    );
    expect(lookupMessage('tr', 'serverUnreachable')).toContain('`make run`');
  });

  it('has every key the dashboard sources use', () => {
    const root = join(import.meta.dirname, '../../../src');
    const files = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.(js|svelte)$/.test(name) && !path.endsWith('messages.js')) files.push(path);
      }
    };
    walk(root);
    const call = /\b(?:lookupMessage|formatMessage|msg|t)\(\s*[^,()]+,\s*['"]([A-Za-z0-9]+)['"]/g;
    const used = new Set();
    for (const file of files) {
      for (const match of readFileSync(file, 'utf8').matchAll(call)) used.add(match[1]);
    }
    const missing = [...used].filter((key) => !messageKeys.includes(key));
    expect(missing).toEqual([]);
  });
});
