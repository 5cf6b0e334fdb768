// The cockpit's keyboard shortcuts by what they do. The terminal lets these (and its zoom keys)
// through to the page, in the form they take while it has the focus.
import { matchesComboIn } from '../../lib/shortcuts.js';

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
