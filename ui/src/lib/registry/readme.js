// A registry README to HTML: error pages told apart, front matter dropped, Markdown rendered
// (GitHub-flavoured, synchronous), then sanitised on the DOM. Only the sanitiser's output is
// ever put into a page.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { OLLAMA_LIBRARY_ORIGIN, README_IMAGE_ORIGINS } from './hosts.js';

const ERROR_PAGE_HEADS = [/^<!doctype/i, /^<html/i, /^error/i, /^http \d{3}/i, /^request failed/i];

/**
 * A README text that is really a failure answer (or nothing at all).
 * @param {unknown} text
 */
export function isErrorPage(text) {
  const t = typeof text === 'string' ? text.trim() : '';
  if (t === '') return true;
  if (t.startsWith('{') && (t.includes('"error"') || t.includes('"message"'))) return true;
  return ERROR_PAGE_HEADS.some((head) => head.test(t));
}

/**
 * The text without a leading front-matter block: from "---" at its very start through the next
 * "---" and one line break.
 * @param {string} text
 */
export function stripFrontMatter(text) {
  if (!text.startsWith('---')) return text;
  const end = text.indexOf('---', 3);
  if (end < 0) return text;
  let cut = end + 3;
  if (text.startsWith('\r\n', cut)) cut += 2;
  else if (text[cut] === '\n') cut += 1;
  return text.slice(cut);
}

const markdown = new Marked({ gfm: true, breaks: false, async: false });

// Elements that carry other documents, styles, forms or alternative image sources.
const FORBID_TAGS = ['style', 'form', 'base', 'picture', 'source', 'iframe', 'frame', 'object', 'embed', 'script', 'link', 'meta', 'input', 'button', 'textarea', 'select', 'svg', 'math', 'audio', 'video', 'track'];
const FORBID_ATTR = ['srcset', 'sizes', 'style', 'target', 'ping', 'action', 'formaction'];
const URL_ATTRS = new Set(['href', 'src', 'xlink:href', 'cite', 'poster', 'background', 'longdesc', 'action', 'formaction', 'data']);

/**
 * The scheme of a URL attribute's value as a browser reads it (spaces and control characters do
 * not hide one), lower-cased, or "" for a relative address.
 * @param {string} value
 */
function schemeOf(value) {
  const compact = value.replace(/[\u0000-\u0020\u007f]/g, '');
  const m = /^([a-z][a-z0-9+.-]*):/i.exec(compact);
  return m ? m[1].toLowerCase() : '';
}

/**
 * Where a README image may come from, after "/assets/" and "/public/" got the library's
 * origin; null when the image goes.
 * @param {string} src
 */
export function readmeImageSource(src) {
  const s = src.startsWith('/assets/') || src.startsWith('/public/') ? OLLAMA_LIBRARY_ORIGIN + src : src;
  return README_IMAGE_ORIGINS.some((origin) => s.startsWith(`${origin}/`)) ? s : null;
}

/** @type {import('dompurify').DOMPurify | null} */
let purifier = null;

function readmePurifier() {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('uponSanitizeAttribute', (node, data) => {
    if (!URL_ATTRS.has(data.attrName)) return;
    const scheme = schemeOf(data.attrValue);
    const linkMail = scheme === 'mailto' && data.attrName === 'href' && node.nodeName === 'A';
    if (scheme !== '' && scheme !== 'http' && scheme !== 'https' && !linkMail) data.keepAttr = false;
  });
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'IMG') {
      const src = readmeImageSource(node.getAttribute('src') ?? '');
      if (src === null) {
        node.parentNode?.removeChild(node);
        return;
      }
      node.setAttribute('src', src);
      node.setAttribute('loading', 'lazy');
      node.setAttribute('style', 'max-width:100%;height:auto');
    } else if (node.nodeName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  purifier = p;
  return p;
}

/**
 * Sanitised HTML of rendered Markdown: formatting, headings, lists, tables, code, links and
 * images stay; scripts, frames, objects, forms, styles, event handlers, alternative sources and
 * non-http(s) addresses go; images only from the allowed origins, lazily and within the width.
 * @param {string} html
 */
export function sanitizeReadmeHtml(html) {
  return readmePurifier().sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_DATA_ATTR: false
  });
}

/**
 * What the model card section shows for a README: its HTML; "error" for an error page; "absent"
 * when there is no README; "blank" (nothing) for one the renderer cannot convert.
 * @param {string | null | undefined} readme
 * @returns {{ kind: 'html', html: string } | { kind: 'error' | 'absent' | 'blank' }}
 */
export function readmeView(readme) {
  if (readme === null || readme === undefined) return { kind: 'absent' };
  if (isErrorPage(readme)) return { kind: 'error' };
  let html;
  try {
    html = markdown.parse(stripFrontMatter(readme));
  } catch {
    return { kind: 'blank' };
  }
  if (typeof html !== 'string') return { kind: 'blank' };
  return { kind: 'html', html: sanitizeReadmeHtml(html) };
}
