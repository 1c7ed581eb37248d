import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import NumberSliderField from '$lib/models/components/NumberSliderField.svelte';

/** @type {Record<string, any> | null} */
let component = null;
afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.innerHTML = '';
});

/** @param {Record<string, any>} props */
function render(props) {
  const seen = /** @type {number[]} */ ([]);
  component = mount(NumberSliderField, {
    target: document.body,
    props: { label: 'Context', value: 4096, onchange: (/** @type {number} */ v) => seen.push(v), ...props }
  });
  flushSync();
  const range = /** @type {HTMLInputElement | null} */ (document.querySelector('input[type="range"]'));
  const box = /** @type {HTMLInputElement} */ (document.querySelector('input.num'));
  return { seen, range, box };
}

/** @param {HTMLInputElement} input @param {string} text */
function type(input, text) {
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

const limits = (/** @type {HTMLInputElement | null} */ el) =>
  el && ['min', 'max', 'step'].map((name) => el.getAttribute(name));

describe('number field with slider', () => {
  it.each([
    ['all', ['512', '131072', '512']],
    ['range', ['512', '131072', null]],
    ['none', [null, null, null]]
  ])('box limits %s: the box gets %j, the slider always all three', (boxLimits, expected) => {
    const { range, box } = render({ min: 512, max: 131072, step: 512, boxLimits, testid: 'ctx' });
    expect(limits(box)).toEqual(expected);
    expect(limits(range)).toEqual(['512', '131072', '512']);
    expect(range?.getAttribute('aria-label')).toBe('Context');
    expect(box.dataset.testid).toBe('ctx');
    expect(box.value).toBe('4096');
  });

  it('reports what either control holds as a number; an emptied or unreadable box gives 0', () => {
    const { seen, range, box } = render({ min: 0, max: 100, step: 5, unit: '%' });
    type(/** @type {HTMLInputElement} */ (range), '45');
    type(box, '7.5');
    type(box, '');
    type(box, '1e999');
    expect(seen).toEqual([45, 7.5, 0, 0]);
    expect(document.querySelector('.slider-row .unit')?.textContent).toBe('%');
  });

  it('without the slider is a lone box under its label, with no test id unless given', () => {
    const { range, box } = render({ slider: false, min: 0, max: 1, step: 0.05 });
    expect(range).toBeNull();
    expect(document.querySelector('.slider-row')).toBeNull();
    expect(box.parentElement?.matches('label.field')).toBe(true);
    expect(document.querySelector('.field-label')?.textContent).toBe('Context');
    expect(limits(box)).toEqual(['0', '1', '0.05']);
    expect(box.hasAttribute('data-testid')).toBe(false);
  });
});
