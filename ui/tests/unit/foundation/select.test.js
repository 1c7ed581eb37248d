// jsdom has no PointerEvent: pointer events are dispatched as MouseEvents of the same type.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SelectHost from './fixtures/SelectHost.svelte';
import ToggleSwitch from '$lib/components/ToggleSwitch.svelte';

/** @type {ReturnType<typeof mount> | null} */
let app = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const ABC = [
  { value: 'a', label: 'Alpha', disabled: true },
  { value: 'b', label: 'Beta' },
  { value: 'c', label: 'Gamma' }
];

/** @param {{ options: { value: string, label: string, disabled?: boolean }[] } & Record<string, unknown>} props */
function render(props) {
  const onchange = vi.fn();
  app = mount(SelectHost, { target: document.body, props: { onchange, ...props } });
  flushSync();
  const button = /** @type {HTMLButtonElement} */ (document.querySelector('[role="combobox"]'));
  const key = (/** @type {string} */ k) => {
    const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
    button.dispatchEvent(event);
    flushSync();
    return event.defaultPrevented;
  };
  const list = () => document.querySelector('[role="listbox"]');
  const active = () => {
    const id = button.getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.textContent?.replace('✓', '').trim() : null;
  };
  const shown = () => button.textContent?.trim().replace(/▾$/, '').trim();
  const value = () => document.querySelector('[data-testid="value"]')?.textContent;
  return { button, key, list, active, shown, value, onchange };
}

describe('Select', () => {
  it('renders a combobox that names its list, options and selection', () => {
    const s = render({ options: ABC, value: 'b' });
    expect(s.button.getAttribute('aria-haspopup')).toBe('listbox');
    expect(s.button.getAttribute('aria-expanded')).toBe('false');
    expect(s.button.getAttribute('aria-controls')).toMatch(/^sel-[0-9a-z]{7}$/);
    expect(s.shown()).toBe('Beta');
    s.key('ArrowDown');
    const list = /** @type {HTMLElement} */ (s.list());
    expect(list.id).toBe(s.button.getAttribute('aria-controls'));
    expect(list.getAttribute('aria-label')).toBe('Pick');
    const items = [...list.querySelectorAll('[role="option"]')];
    expect(items.map((i) => [i.id.endsWith(`-${i.getAttribute('data-index')}`), i.getAttribute('aria-selected'), i.getAttribute('aria-disabled')])).toEqual([
      [true, 'false', 'true'],
      [true, 'true', null],
      [true, 'false', null]
    ]);
    expect(s.button.classList.contains('open')).toBe(true);
  });

  it('a value matching no option shows nothing; opening activates the first; Enter chooses it', () => {
    const s = render({ options: [{ value: 'x', label: 'X' }, { value: 'y', label: 'Y' }], value: 'zzz' });
    expect(s.shown()).toBe('');
    s.key('Enter');
    expect(s.active()).toBe('X');
    s.key('Enter');
    expect(s.list()).toBeNull();
    expect(s.value()).toBe('x');
    expect(s.onchange).toHaveBeenCalledExactlyOnceWith('x');
    expect(document.activeElement).toBe(s.button);
  });

  it('choosing the selected option closes without a change', () => {
    const s = render({ options: ABC, value: 'b' });
    s.key(' ');
    s.key(' ');
    expect(s.list()).toBeNull();
    expect(s.onchange).not.toHaveBeenCalled();
  });

  // [keys pressed after opening on "b", active label after them]
  it.each([
    [['ArrowUp'], 'Gamma'], // wraps around past the disabled first option
    [['ArrowDown'], 'Gamma'],
    [['ArrowDown', 'ArrowDown'], 'Beta'],
    [['Home'], 'Beta'],
    [['End'], 'Gamma'],
    [['g'], 'Gamma'], // type-ahead makes active while open
    [['a'], 'Beta'] // the disabled Alpha is never a type-ahead match; no match changes nothing
  ])('open list: %j → %s active', (keys, expected) => {
    const s = render({ options: ABC, value: 'b' });
    s.key('ArrowDown');
    for (const k of keys) s.key(k);
    expect(s.active()).toBe(expected);
    expect(s.list()).not.toBeNull();
  });

  it.each([
    ['Escape', true],
    ['Tab', false]
  ])('%s closes (focus back: %s)', (k, focusBack) => {
    const s = render({ options: ABC, value: 'b' });
    document.body.focus();
    s.key('ArrowDown');
    s.button.blur();
    s.key(k);
    expect(s.list()).toBeNull();
    expect(document.activeElement === s.button).toBe(focusBack);
  });

  it('keys on a closed list: arrows, Enter and Space open (default prevented); Escape, Home, End do nothing', () => {
    const s = render({ options: ABC, value: 'b' });
    for (const k of ['Escape', 'Home', 'End', 'Tab']) {
      s.key(k);
      expect(s.list(), k).toBeNull();
    }
    for (const k of ['ArrowDown', 'ArrowUp', 'Enter', ' ']) {
      expect(s.key(k), k).toBe(true);
      expect(s.list(), k).not.toBeNull();
      s.key('Escape');
    }
  });

  it('type-ahead on a closed list chooses at once; a 600 ms pause starts a new prefix', () => {
    vi.useFakeTimers();
    const options = [
      { value: '1', label: 'Bravo' },
      { value: '2', label: 'Beta' },
      { value: '3', label: 'Echo' }
    ];
    const s = render({ options, value: '1' });
    s.key('b');
    s.key('e');
    expect(s.value()).toBe('2');
    expect(s.list()).toBeNull();
    vi.advanceTimersByTime(600);
    s.key('e');
    expect(s.value()).toBe('3');
    s.key('x'); // "ex": no match, no change
    expect(s.value()).toBe('3');
    expect(s.onchange.mock.calls).toEqual([['2'], ['3']]);
  });

  it('Space is never type-ahead, and keys with Control or Command are ignored', () => {
    const s = render({ options: [{ value: 'a', label: ' spaced' }, { value: 'b', label: 'bee' }], value: 'a' });
    s.button.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true, bubbles: true }));
    flushSync();
    expect(s.value()).toBe('a');
    s.key('ArrowDown');
    s.key('End');
    s.key(' '); // chooses the active option ("bee"), does not type a blank
    expect(s.value()).toBe('b');
  });

  it('pointer: a disabled option can neither be chosen nor become active', () => {
    const s = render({ options: ABC, value: 'b' });
    s.button.click();
    flushSync();
    const alpha = /** @type {HTMLElement} */ (document.querySelector('[data-index="0"]'));
    alpha.dispatchEvent(new MouseEvent('pointermove', { bubbles: true }));
    alpha.click();
    flushSync();
    expect(s.active()).toBe('Beta');
    expect(s.list()).not.toBeNull();
    const gamma = /** @type {HTMLElement} */ (document.querySelector('[data-index="2"]'));
    gamma.click();
    flushSync();
    expect(s.value()).toBe('c');
    expect(s.list()).toBeNull();
  });

  it('closes on an outside press, a resize or a page scroll, not on a scroll inside the list', () => {
    const s = render({ options: ABC, value: 'b' });
    const reopen = () => {
      s.key('ArrowDown');
      expect(s.list()).not.toBeNull();
    };
    reopen();
    s.list()?.dispatchEvent(new Event('scroll'));
    flushSync();
    expect(s.list()).not.toBeNull();
    document.dispatchEvent(new Event('scroll'));
    flushSync();
    expect(s.list()).toBeNull();
    reopen();
    window.dispatchEvent(new Event('resize'));
    flushSync();
    expect(s.list()).toBeNull();
    reopen();
    document.body.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    flushSync();
    expect(s.list()).toBeNull();
  });

  it('a disabled control ignores clicks and keys', () => {
    const s = render({ options: ABC, value: 'b', disabled: true });
    s.button.click();
    s.key('ArrowDown');
    s.key('g');
    flushSync();
    expect(s.list()).toBeNull();
    expect(s.value()).toBe('b');
  });
});

describe('ToggleSwitch', () => {
  it('calls onchange once with the new state per toggle', () => {
    const onchange = vi.fn();
    app = mount(ToggleSwitch, { target: document.body, props: { checked: false, label: 'On', onchange } });
    flushSync();
    const box = /** @type {HTMLInputElement} */ (document.querySelector('input[type="checkbox"]'));
    expect(box.getAttribute('aria-label')).toBe('On');
    /** @type {HTMLElement} */ (document.querySelector('label.switch')).click();
    flushSync();
    expect(onchange.mock.calls).toEqual([[true]]);
    box.click();
    flushSync();
    expect(onchange.mock.calls).toEqual([[true], [false]]);
  });
});
