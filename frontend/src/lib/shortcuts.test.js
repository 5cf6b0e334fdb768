import { describe, expect, it, vi } from 'vitest';
import {
  KEYMAP,
  SHORTCUTS,
  bindShortcuts,
  displayCombo,
  isPageKeyInTerminal,
  keyHint,
  matchesCombo,
  matchesComboIn,
  shortcutHint,
  terminalCombo,
} from './shortcuts.js';
import { get } from 'svelte/store';

const key = (k, mods = {}, code) => ({
  key: k,
  code: code ?? '',
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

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

  it('the table holds the twelve shortcuts in order', () => {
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
      ['termCopy', 'mod+shift+c', 'C'],
      ['termPaste', 'mod+shift+v', 'V'],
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

describe('keys while the terminal has the focus', () => {
  it.each([
    // Control with a letter, comma or slash is the terminal's; Shift added reaches the page.
    ['mod+k', key('k', { ctrlKey: true }, 'KeyK'), false],
    ['mod+k', key('K', { ctrlKey: true, shiftKey: true }, 'KeyK'), true],
    ['mod+b', key('b', { ctrlKey: true }, 'KeyB'), false],
    ['mod+b', key('B', { ctrlKey: true, shiftKey: true }, 'KeyB'), true],
    ['mod+n', key('N', { ctrlKey: true, shiftKey: true }, 'KeyN'), true],
    ['mod+comma', key(',', { ctrlKey: true }, 'Comma'), false],
    ['mod+comma', key('<', { ctrlKey: true, shiftKey: true }, 'Comma'), true],
    ['mod+slash', key('/', { ctrlKey: true }, 'Slash'), false],
    ['mod+slash', key('?', { ctrlKey: true, shiftKey: true }, 'Slash'), true],
    ['mod+alt+b', key('b', { ctrlKey: true, altKey: true }, 'KeyB'), false],
    ['mod+alt+b', key('B', { ctrlKey: true, altKey: true, shiftKey: true }, 'KeyB'), true],
    // Shortcuts that take Shift already, and the terminal's zoom, are as everywhere.
    ['mod+shift+f', key('F', { ctrlKey: true, shiftKey: true }, 'KeyF'), true],
    ['mod+plus', key('=', { ctrlKey: true }, 'Equal'), true],
    ['mod+0', key('0', { ctrlKey: true }, 'Digit0'), true],
    ['escape', key('Escape', {}, 'Escape'), true],
  ])('%s against %j is %s', (combo, event, expected) => {
    expect(matchesComboIn(event, combo, true, false)).toBe(expected);
  });

  it('changes nothing on macOS, where the page has Command and the terminal Control', () => {
    expect(matchesComboIn(key('k', { metaKey: true }, 'KeyK'), 'mod+k', true, true)).toBe(true);
    expect(matchesComboIn(key('K', { metaKey: true, shiftKey: true }, 'KeyK'), 'mod+k', true, true)).toBe(
      false,
    );
    expect(terminalCombo('mod+k', true)).toBe('mod+k');
  });

  it('names the form a shortcut takes in the terminal', () => {
    expect(
      ['mod+n', 'mod+alt+b', 'mod+shift+f', 'mod+plus', 'mod+0', 'escape'].map((c) =>
        terminalCombo(c, false),
      ),
    ).toEqual(['mod+shift+n', 'mod+alt+shift+b', 'mod+shift+f', 'mod+plus', 'mod+0', 'escape']);
  });

  it('the emulator leaves the page its keys and keeps Control with a letter', () => {
    expect(isPageKeyInTerminal(key('K', { ctrlKey: true, shiftKey: true }, 'KeyK'))).toBe(true);
    expect(isPageKeyInTerminal(key('F', { ctrlKey: true, shiftKey: true }, 'KeyF'))).toBe(true);
    expect(isPageKeyInTerminal(key('=', { ctrlKey: true }, 'Equal'))).toBe(true);
    expect(isPageKeyInTerminal(key('k', { ctrlKey: true }, 'KeyK'))).toBe(false);
    expect(isPageKeyInTerminal(key('c', { ctrlKey: true }, 'KeyC'))).toBe(false);
    expect(isPageKeyInTerminal(key('C', { ctrlKey: true, shiftKey: true }, 'KeyC'))).toBe(false);
  });

  it('lets through every shortcut of the table in its terminal form, and leaves it Escape', () => {
    const codes = {
      comma: [',', 'Comma'],
      slash: ['/', 'Slash'],
      plus: ['=', 'Equal'],
      minus: ['-', 'Minus'],
    };
    const press = (combo) => {
      const parts = combo.split('+');
      const name = parts.pop();
      const [k, code] = codes[name] ?? [
        name,
        /^\d$/.test(name) ? `Digit${name}` : `Key${name.toUpperCase()}`,
      ];
      const shift = parts.includes('shift');
      const mods = { ctrlKey: parts.includes('mod'), shiftKey: shift, altKey: parts.includes('alt') };
      return key(shift ? k.toUpperCase() : k, mods, code);
    };
    const page = Object.values(KEYMAP).filter((s) => s.keys !== 'escape' && !s.terminal);
    expect(page.length).toBeGreaterThan(0);
    for (const { keys } of page) {
      expect(isPageKeyInTerminal(press(terminalCombo(keys, false))), keys).toBe(true);
    }
    expect(isPageKeyInTerminal(key('Escape', {}, 'Escape'))).toBe(false);
  });
});

describe('hints while the terminal has the focus', () => {
  it('show the form that works where the focus is', () => {
    const term = document.createElement('div');
    term.className = 'xterm';
    const field = document.createElement('textarea');
    term.append(field);
    const other = document.createElement('input');
    document.body.append(term, other);
    const seen = [];
    const stop = keyHint.subscribe((hint) =>
      seen.push([hint('toggleSidebar'), hint('togglePanel'), hint('termZoomIn')]),
    );
    field.focus();
    expect(seen.at(-1)).toEqual(['Ctrl+Shift+B', 'Ctrl+Shift+Alt+B', 'Ctrl++']);
    expect(get(shortcutHint)('mod+k', 'K', false)).toBe('Ctrl+Shift+K');
    expect(get(shortcutHint)('mod+k', 'K', true)).toBe('⌘K');
    other.focus();
    expect(seen.at(-1)).toEqual(['Ctrl+B', 'Ctrl+Alt+B', 'Ctrl++']);
    field.focus();
    field.blur();
    expect(seen.at(-1)[0]).toBe('Ctrl+B');
    stop();
    term.remove();
    other.remove();
  });
});
