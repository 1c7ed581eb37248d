import { describe, expect, it } from 'vitest';
import { isErrorPage, readmeView, stripFrontMatter } from '$lib/registry/readme.js';

/** The rendered README as a document fragment, to ask about what is left in it. @param {string} md */
function render(md) {
  const view = readmeView(md);
  if (view.kind !== 'html') throw new Error(`not rendered: ${view.kind}`);
  const box = document.createElement('div');
  box.innerHTML = view.html;
  return { html: view.html, box };
}

describe('README error pages', () => {
  it.each([
    ['', true],
    ['   \n', true],
    ['{"error":"Repository not found"}', true],
    ['{ "message": "rate limited" }', true],
    ['<!DOCTYPE html><html></html>', true],
    ['<html><body>502</body></html>', true],
    ['Error: upstream', true],
    ['error fetching', true],
    ['HTTP 404 Not Found', true],
    ['http 500', true],
    ['Request failed with status 429', true],
    ['{"name":"not an error"}', false],
    ['# Errors and how to avoid them', false],
    ['HTTPS is used throughout', false],
    ['A model card', false]
  ])('%j → %s', (text, expected) => {
    expect(isErrorPage(text)).toBe(expected);
  });

  it('tells an error page, a missing README and a usable one apart', () => {
    expect(readmeView('HTTP 404 Not Found')).toEqual({ kind: 'error' });
    expect(readmeView(null)).toEqual({ kind: 'absent' });
    expect(readmeView('# Title').kind).toBe('html');
  });
});

describe('README rendering', () => {
  it('drops a leading front-matter block and renders GitHub-flavoured Markdown', () => {
    const md = '---\ntitle: x\nlicense: mit\n---\n# Card\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nline one\nline two';
    expect(stripFrontMatter(md).startsWith('# Card')).toBe(true);
    const { html, box } = render(md);
    expect(html).not.toContain('license: mit');
    expect(box.querySelector('h1')?.textContent).toBe('Card');
    expect(box.querySelectorAll('table td')).toHaveLength(2);
    expect(box.querySelector('br')).toBeNull();
    expect(stripFrontMatter('no front matter\n---\n')).toBe('no front matter\n---\n');
  });

  it('removes scripts, handlers, script links, other image sources, styles, forms and base', () => {
    const md = [
      '<script>alert(1)</script>',
      '<img src="https://huggingface.co/a.png" onerror="alert(2)">',
      '[bad](javascript:alert(3)) [spaced](java\tscript:alert(4)) [data](data:text/html,hi) [mail](mailto:a@b.c) [ok](https://x.org/)',
      '<img src="https://huggingface.co/b.png" srcset="https://evil.example/b.png 2x">',
      '<picture><source srcset="https://evil.example/c.png"><img src="https://github.com/c.png"></picture>',
      '<style>body{display:none}</style><form action="https://evil.example"><input name="q"></form><base href="https://evil.example/">',
      '<iframe src="https://evil.example"></iframe><object data="https://evil.example/x"></object>',
      '<a href="vbscript:msgbox">vb</a> <a href=" JAVA&#x09;SCRIPT:alert(5)">entity</a>'
    ].join('\n\n');
    const { html, box } = render(md);
    for (const gone of ['<script', 'onerror', 'javascript:', 'srcset', '<picture', '<source', '<style', '<form', '<input', '<base', '<iframe', '<object', 'vbscript', 'data:text', 'evil.example']) {
      expect(html, gone).not.toContain(gone);
    }
    const hrefs = [...box.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(hrefs.filter((h) => h !== null)).toEqual(['mailto:a@b.c', 'https://x.org/']);
    expect(box.textContent).toContain('vb');
    for (const a of box.querySelectorAll('a[href]')) {
      expect(a.getAttribute('target')).toBe('_blank');
      expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    }
    expect([...box.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual([
      'https://huggingface.co/a.png',
      'https://huggingface.co/b.png',
      'https://github.com/c.png'
    ]);
  });

  it('keeps images from the five origins, lazily and within the width, and drops the rest', () => {
    const md = [
      '![a](/assets/x.png)',
      '![b](/public/y.png)',
      '![c](https://cdn-uploads.huggingface.co/z.png)',
      '![d](https://raw.githubusercontent.com/o/r/main/d.png)',
      '![e](https://unlisted.example/e.png)',
      '![f](https://github.com.evil.example/f.png)',
      '![g](http://huggingface.co/g.png)',
      '![h](relative/h.png)',
      "<img src='https://ollama.com/i.png'>",
      '![j](data:image/png;base64,AAAA)'
    ].join('\n\n');
    const { box } = render(md);
    const images = [...box.querySelectorAll('img')];
    expect(images.map((i) => i.getAttribute('src'))).toEqual([
      'https://ollama.com/assets/x.png',
      'https://ollama.com/public/y.png',
      'https://cdn-uploads.huggingface.co/z.png',
      'https://raw.githubusercontent.com/o/r/main/d.png',
      'https://ollama.com/i.png'
    ]);
    for (const img of images) {
      expect(img.getAttribute('loading')).toBe('lazy');
      expect(img.getAttribute('style')).toBe('max-width:100%;height:auto');
    }
  });

  it('keeps no style attribute of the README itself', () => {
    const { box } = render('<p style="position:fixed;inset:0">cover</p>');
    expect(box.querySelector('p')?.hasAttribute('style')).toBe(false);
  });
});
