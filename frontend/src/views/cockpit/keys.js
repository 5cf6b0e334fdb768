// The cockpit's keyboard shortcuts by what they do, how a key event is matched against them and
// how they are written. The terminal lets these (and its zoom keys) through to the page, in the
// form they take while it has the focus.
import { derived } from 'svelte/store';
import { displayCombo as display, fromTerminal, matchesComboIn, shortcutHint } from '../../lib/shortcuts.js';

export const COCKPIT_KEYS = {
  newSession: 'mod+n',
  toggleSidebar: 'mod+b',
  togglePanel: 'mod+alt+b',
  openSettings: 'mod+comma',
  showShortcuts: 'mod+slash',
  commandPalette: 'mod+k',
  fleet: 'mod+shift+f',
  projects: 'mod+shift+p',
};

const ZOOM_KEYS = ['mod+plus', 'mod+minus', 'mod+0'];
const PAGE_KEYS = [...Object.values(COCKPIT_KEYS), ...ZOOM_KEYS];

// Whether a key event in the terminal is one of the page's, which the emulator must leave alone.
export function isPageKeyInTerminal(event) {
  return PAGE_KEYS.some((combo) => matchesComboIn(event, combo, true));
}

// Matches the way the shortcut is reached where the key was pressed: in the terminal, a Control
// shortcut takes Shift as well.
export const matchCombo = (event, combo) => matchesComboIn(event, combo, fromTerminal(event));

const LABELS = { comma: ',', slash: '/', plus: '+', minus: '−', escape: 'Esc', enter: '↩' };

// A combination as the shortcut display writes it: "Ctrl+Shift+F" here, "⌘⇧F" on a Mac.
const labelOf = (combo) => {
  const key = String(combo).toLowerCase().split('+').pop();
  return LABELS[key] ?? key.toUpperCase();
};

export function displayCombo(combo) {
  return display(combo, labelOf(combo));
}

// displayCombo for hints: in the terminal's form while the terminal has the focus.
export const comboHint = derived(shortcutHint, (hint) => (combo) => hint(combo, labelOf(combo)));
