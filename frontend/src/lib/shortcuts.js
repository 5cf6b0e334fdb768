// Keyboard shortcuts: the table the shortcuts dialog shows, the matcher of a key-down event
// against a combination text ("mod+shift+n") and its display ("Ctrl+Shift+N", "⌘⇧N").
import { derived, readable } from 'svelte/store';
import { isMac } from './platform.js';

// The page's shortcuts, one table: by id, the keys each takes, the label its key is shown by and,
// for those the shortcuts dialog lists, what it does. The views bind them by id, the palette and
// the buttons show their hints by id, and the terminal lets the page's own through.
/** @type {Record<string, { keys: string, label: string, description?: string, terminal?: boolean }>} */
export const KEYMAP = {
  newSession: { keys: 'mod+n', label: 'N', description: 'shortcuts.newSession' },
  toggleSidebar: { keys: 'mod+b', label: 'B', description: 'shortcuts.toggleSidebar' },
  openSettings: { keys: 'mod+comma', label: ',', description: 'shortcuts.openSettings' },
  showShortcuts: { keys: 'mod+slash', label: '/ or ?', description: 'shortcuts.showShortcuts' },
  commandPalette: { keys: 'mod+k', label: 'K', description: 'shortcuts.commandPalette' },
  escape: { keys: 'escape', label: 'Esc', description: 'shortcuts.escape' },
  togglePanel: { keys: 'mod+alt+b', label: 'B', description: 'shortcuts.togglePanel' },
  termZoomIn: { keys: 'mod+plus', label: '+', description: 'shortcuts.termZoomIn' },
  termZoomOut: { keys: 'mod+minus', label: '−', description: 'shortcuts.termZoomOut' },
  termZoomReset: { keys: 'mod+0', label: '0', description: 'shortcuts.termZoomReset' },
  // The terminal's own, as on any Linux terminal: Control with Shift, Control alone being the
  // program's.
  termCopy: { keys: 'mod+shift+c', label: 'C', description: 'shortcuts.termCopy', terminal: true },
  termPaste: { keys: 'mod+shift+v', label: 'V', description: 'shortcuts.termPaste', terminal: true },
  fleet: { keys: 'mod+shift+f', label: 'F' },
  projects: { keys: 'mod+shift+p', label: 'P' },
};

// What the mouse does beside the keys, for the dialog: what it does and the button, both message
// keys.
export const POINTER_SHORTCUTS = [
  { id: 'termPasteSelection', description: 'shortcuts.termPasteSelection', label: 'shortcuts.middleClick' },
];

// The shortcuts the dialog lists, in the table's order.
export const SHORTCUTS = Object.entries(KEYMAP)
  .filter(([, s]) => s.description)
  .map(([id, s]) => ({ id, ...s }));

// The page's own shortcuts, which the terminal's emulator leaves alone: every one with the page's
// modifier (Escape stays the terminal's, and so do the terminal's own copy and paste).
const PAGE_KEYS = Object.values(KEYMAP)
  .filter((s) => !s.terminal)
  .map((s) => s.keys)
  .filter((keys) => keys.split('+').includes('mod'));

// Key names of the table that no key reports as its name.
const ALIASES = {
  comma: [','],
  slash: ['/', '?'],
  plus: ['+', '='],
  minus: ['-', '_'],
};

// Whether a key-down event is the combination. The pressed modifiers must be exactly those named
// (so mod+shift+n is not mod+n); the key matches by its name, by an alias, or, for one letter or
// digit, by the physical key, so a layout that moves the letters still reaches it.
export function matchesCombo(event, combo, mac = isMac()) {
  const parts = String(combo).toLowerCase().split('+');
  const key = parts.pop();
  const want = new Set(parts);
  const mod = mac ? event.metaKey : event.ctrlKey;
  const other = mac ? event.ctrlKey : event.metaKey;
  if (Boolean(mod) !== want.has('mod')) return false;
  const pressed = String(event.key ?? '').toLowerCase();
  // "?" and "+" take Shift on most layouts; pressing them is still slash and plus.
  const shifted = (key === 'slash' && pressed === '?') || (key === 'plus' && pressed === '+');
  if (Boolean(event.shiftKey) !== want.has('shift') && !(shifted && event.shiftKey)) return false;
  if (Boolean(event.altKey) !== want.has('alt')) return false;
  if (other) return false;
  if (pressed === key) return true;
  if (Object.hasOwn(ALIASES, key) && ALIASES[key].includes(pressed)) return true;
  const code = String(event.code ?? '');
  if (/^[a-z]$/.test(key) && code === `Key${key.toUpperCase()}`) return true;
  if (/^[0-9]$/.test(key) && code === `Digit${key}`) return true;
  return false;
}

// Off macOS the page's "mod" is Control, which the programs in the terminal read too (readline's
// Ctrl+K, tmux's Ctrl+B, the agent's own keys). So while the terminal has the focus a Control
// shortcut of the page is reached with Shift added, and Control without Shift goes to the
// terminal. Shortcuts that already take Shift, and the terminal's own zoom keys, stay as they are.
const TERMINAL_ZOOM = new Set(['plus', 'minus', '0']);

export function movesInTerminal(combo, mac = isMac()) {
  if (mac) return false;
  const parts = String(combo).toLowerCase().split('+');
  const key = parts.pop();
  return parts.includes('mod') && !parts.includes('shift') && !TERMINAL_ZOOM.has(key);
}

// The combination a shortcut takes while the terminal has the focus.
export function terminalCombo(combo, mac = isMac()) {
  if (!movesInTerminal(combo, mac)) return combo;
  const parts = String(combo).toLowerCase().split('+');
  const key = parts.pop();
  return [...parts, 'shift', key].join('+');
}

// Whether a key-down event comes from inside the terminal's emulator.
export function fromTerminal(event) {
  return Boolean(event?.target?.closest?.('.xterm'));
}

// The key a physical key gives without Shift, where Shift changes it ("<" is the comma key).
const UNSHIFTED = { Comma: ',', Slash: '/', Period: '.', Semicolon: ';', Quote: "'" };

function withoutShift(event) {
  const code = String(event.code ?? '');
  let key = UNSHIFTED[code] ?? String(event.key ?? '').toLowerCase();
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  return {
    key,
    code,
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
    altKey: event.altKey,
    shiftKey: false,
  };
}

// matchesCombo, for an event that came from the terminal when `inTerminal` is true.
export function matchesComboIn(event, combo, inTerminal, mac = isMac()) {
  if (!inTerminal || !movesInTerminal(combo, mac)) return matchesCombo(event, combo, mac);
  return Boolean(event.shiftKey) && matchesCombo(withoutShift(event), combo, mac);
}

// Whether a key event in the terminal is one of the page's, which the emulator must leave alone.
export function isPageKeyInTerminal(event) {
  return PAGE_KEYS.some((combo) => matchesComboIn(event, combo, true));
}

// Matches the way the shortcut is reached where the key was pressed: in the terminal, a Control
// shortcut takes Shift as well.
export const matchCombo = (event, combo) => matchesComboIn(event, combo, fromTerminal(event));

// How a combination is shown: "⌘⇧N" on macOS, "Ctrl+Shift+N" elsewhere.
export function displayCombo(combo, label, mac = isMac()) {
  const parts = String(combo).toLowerCase().split('+');
  parts.pop();
  const order = [
    ['mod', '⌘', 'Ctrl'],
    ['shift', '⇧', 'Shift'],
    ['alt', '⌥', 'Alt'],
  ];
  const mods = order.filter(([name]) => parts.includes(name));
  if (mac) return mods.map(([, glyph]) => glyph).join('') + label;
  return [...mods.map(([, , name]) => name), label].join('+');
}

// Whether the keyboard focus is in a terminal's emulator, where the page's Control shortcuts take
// Shift as well.
export const terminalFocused = readable(false, (set) => {
  const doc = globalThis.document;
  if (!doc) return undefined;
  const inTerminal = (el) => Boolean(el?.closest?.('.xterm'));
  set(inTerminal(doc.activeElement));
  const onIn = (event) => set(inTerminal(event.target));
  // The element taking the focus, none when the window loses it.
  const onOut = (event) => set(inTerminal(event.relatedTarget));
  doc.addEventListener('focusin', onIn);
  doc.addEventListener('focusout', onOut);
  return () => {
    doc.removeEventListener('focusin', onIn);
    doc.removeEventListener('focusout', onOut);
  };
});

// A shortcut as the hints show it: in the form that works where the focus is now.
export const shortcutHint = derived(
  terminalFocused,
  (inTerminal) =>
    (combo, label, mac = isMac()) =>
      displayCombo(inTerminal ? terminalCombo(combo, mac) : combo, label, mac),
);

// A shortcut of the table as a hint shows it ("Ctrl+/" for the one the dialog writes "/ or ?").
const hintLabel = (id) => KEYMAP[id].label.split(' ')[0];

// A shortcut of the table by id, as this platform writes it.
export const keyLabel = (id, mac = isMac()) => displayCombo(KEYMAP[id].keys, hintLabel(id), mac);

// A shortcut of the table by id, in the form that works where the focus is now.
export const keyHint = derived(
  shortcutHint,
  (hint) =>
    (id, mac = isMac()) =>
      hint(KEYMAP[id].keys, hintLabel(id), mac),
);

// Listens on the window's key-down for a list of [combination, action] pairs; the first
// combination that matches runs and the event's default is prevented. Returns the unbind.
export function bindShortcuts(bindings, target = globalThis.window) {
  const pairs = Array.isArray(bindings) ? bindings : Object.entries(bindings);
  const onKey = (event) => {
    const inTerminal = fromTerminal(event);
    for (const [combo, action] of pairs) {
      if (matchesComboIn(event, combo, inTerminal)) {
        event.preventDefault();
        action(event);
        return;
      }
    }
  };
  target.addEventListener('keydown', onKey);
  return () => target.removeEventListener('keydown', onKey);
}

// bindShortcuts for shortcuts of the table: {id: action}.
export function bindKeys(actions, target = globalThis.window) {
  const pairs = Object.entries(actions).map(([id, action]) => [KEYMAP[id].keys, action]);
  return bindShortcuts(pairs, target);
}
