import { describe, expect, it, vi } from 'vitest';
import { SHORTCUTS, bindShortcuts, displayCombo, matchesCombo } from './shortcuts.js';

const key = (k, mods = {}, code) => ({ key: k, code: code ?? '', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

describe('matchesCombo', () => {
  it.each([
    ['mod+n', key('n', { ctrlKey: true }, 'KeyN'), false, true],
    ['mod+n', key('N', { ctrlKey: true, shiftKey: true }, 'KeyN'), false, false],
    ['mod+shift+n', key('N', { ctrlKey: true, shiftKey: true }, 'KeyN'), false, true],
    ['mod+n', key('n', { ctrlKey: true, altKey: true }, 'KeyN'), false, false],
    ['mod+n', key('n', { metaKey: true }, 'KeyN'), false, false],
    ['mod+n', key('n', { metaKey: true }, 'KeyN'), true, true],
    ['mod+n', key('n', { ctrlKey: true }, 'KeyN'), true, false],
    ['mod+n', key('n', {}, 'KeyN'), false, false],
    ['mod+comma', key(',', { ctrlKey: true }, 'Comma'), false, true],
    ['mod+slash', key('/', { ctrlKey: true }, 'Slash'), false, true],
    ['mod+slash', key('?', { ctrlKey: true, shiftKey: true }, 'Slash'), false, true],
    ['mod+slash', key('?', { ctrlKey: true }, 'Minus'), false, true],
    // A layout that moves the letters: the physical K key, or the key that types k.
    ['mod+k', key('л', { ctrlKey: true }, 'KeyK'), false, true],
    ['mod+k', key('k', { ctrlKey: true }, 'KeyV'), false, true],
    ['mod+k', key('v', { ctrlKey: true }, 'KeyV'), false, false],
    ['mod+0', key('à', { ctrlKey: true }, 'Digit0'), false, true],
    ['mod+alt+b', key('b', { ctrlKey: true, altKey: true }, 'KeyB'), false, true],
    ['mod+b', key('b', { ctrlKey: true, altKey: true }, 'KeyB'), false, false],
    ['escape', key('Escape', {}, 'Escape'), false, true],
    ['escape', key('Escape', { ctrlKey: true }, 'Escape'), false, false],
    ['mod+plus', key('+', { ctrlKey: true, shiftKey: true }, 'Equal'), false, true],
    ['mod+plus', key('=', { ctrlKey: true }, 'Equal'), false, true],
    ['mod+minus', key('-', { ctrlKey: true }, 'Minus'), false, true],
  ])('%s against %j (mac %s) is %s', (combo, event, mac, expected) => {
    expect(matchesCombo(event, combo, mac)).toBe(expected);
  });
});

describe('displayCombo', () => {
  it.each([
    ['mod+n', 'N', 'Ctrl+N', '⌘N'],
    ['mod+alt+b', 'B', 'Ctrl+Alt+B', '⌘⌥B'],
    ['mod+shift+f', 'F', 'Ctrl+Shift+F', '⌘⇧F'],
    ['mod+slash', '/ or ?', 'Ctrl+/ or ?', '⌘/ or ?'],
    ['escape', 'Esc', 'Esc', 'Esc'],
    ['mod+minus', '−', 'Ctrl+−', '⌘−'],
  ])('%s', (combo, label, linux, mac) => {
    expect(displayCombo(combo, label, false)).toBe(linux);
    expect(displayCombo(combo, label, true)).toBe(mac);
  });

  it('the table holds the ten shortcuts in order', () => {
    expect(SHORTCUTS.map((s) => [s.id, s.keys, s.label])).toEqual([
      ['newSession', 'mod+n', 'N'],
      ['toggleSidebar', 'mod+b', 'B'],
      ['openSettings', 'mod+comma', ','],
      ['showShortcuts', 'mod+slash', '/ or ?'],
      ['commandPalette', 'mod+k', 'K'],
      ['escape', 'escape', 'Esc'],
      ['togglePanel', 'mod+alt+b', 'B'],
      ['termZoomIn', 'mod+plus', '+'],
      ['termZoomOut', 'mod+minus', '−'],
      ['termZoomReset', 'mod+0', '0'],
    ]);
  });
});

describe('bindShortcuts', () => {
  it('runs the first matching action, prevents the default, and unbinds', () => {
    const first = vi.fn();
    const second = vi.fn();
    const stop = bindShortcuts([
      ['mod+n', first],
      ['mod+n', second],
    ]);
    const event = new KeyboardEvent('keydown', { key: 'n', code: 'KeyN', ctrlKey: true, cancelable: true });
    window.dispatchEvent(event);
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).not.toHaveBeenCalled();
    expect(event.defaultPrevented).toBe(true);
    stop();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', code: 'KeyN', ctrlKey: true }));
    expect(first).toHaveBeenCalledTimes(1);
    const plain = new KeyboardEvent('keydown', { key: 'x', cancelable: true });
    window.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(false);
  });
});
