import { flushSync, mount, unmount } from 'svelte';
import { afterEach, expect, it, vi } from 'vitest';
import ChipOverflow from '$lib/models/components/ChipOverflow.svelte';

/** @type {Record<string, any> | null} */
let component = null;
afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.innerHTML = '';
});

const settle = () => new Promise((r) => setTimeout(r, 0));

it('measures its chips again only when what they say changes', async () => {
  const measured = vi.spyOn(Element.prototype, 'getBoundingClientRect');
  /** @type {{ chips: import('$lib/models/modelInfo.js').Chip[] }} */
  const props = $state({
    chips: [
      { kind: 'format', value: 'GGUF' },
      { kind: 'text', value: '4.3 GB' }
    ]
  });
  component = mount(ChipOverflow, { target: document.body, props });
  flushSync();
  await settle();
  const first = measured.mock.calls.length;
  expect(first).toBeGreaterThan(0);

  // A status message rebuilds the chips with the same text: no layout is forced.
  props.chips = props.chips.map((c) => ({ ...c }));
  flushSync();
  await settle();
  expect(measured.mock.calls.length).toBe(first);

  props.chips = [...props.chips, { kind: 'text', value: 'VRAM 4.0 GB' }];
  flushSync();
  await settle();
  expect(measured.mock.calls.length).toBeGreaterThan(first);
  expect([...document.querySelectorAll('.chip-overflow > .meta-chip')].map((c) => c.textContent)).toEqual([
    'GGUF',
    '4.3 GB',
    'VRAM 4.0 GB'
  ]);
});
