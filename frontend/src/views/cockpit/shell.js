// What the cockpit takes from the page's shell, in one place.
import { toast } from '../../lib/activity.js';
import SettingsDialog from '../../lib/components/SettingsDialog.svelte';
import ShortcutsDialog from '../../lib/components/ShortcutsDialog.svelte';
import TopBar from '../../lib/components/TopBar.svelte';
import { agentCommands, resolve as resolveAgent } from '../../lib/agentCommands.js';
import { fill } from '../../lib/i18n.js';
import { navigate } from '../../lib/router.js';
import { displayCombo as display, fromTerminal, matchesComboIn } from '../../lib/shortcuts.js';
import { t } from '../../lib/stores.js';
import {
  background,
  color,
  contextMeter as sharedMeter,
  contextTooltipValues,
  liveStyle,
  stateStyle,
  verifyStyle,
  VERIFY_WORDS,
} from '../../lib/vocab.js';

export {
  SettingsDialog,
  ShortcutsDialog,
  TopBar,
  agentCommands,
  fill,
  navigate,
  resolveAgent,
  t,
  toast,
};

// Matches the way the shortcut is reached where the key was pressed: in the terminal, a Control
// shortcut takes Shift as well.
export const matchCombo = (event, combo) => matchesComboIn(event, combo, fromTerminal(event));

const LABELS = { comma: ',', slash: '/', plus: '+', minus: '−', escape: 'Esc', enter: '↩' };

// A combination as the shortcut display writes it: "Ctrl+Shift+F" here, "⌘⇧F" on a Mac.
export function displayCombo(combo) {
  const key = String(combo).toLowerCase().split('+').pop();
  return display(combo, LABELS[key] ?? key.toUpperCase());
}


// The shared vocabulary in the shapes the cockpit's components draw with.
export function stateLook(state) {
  const style = stateStyle(state);
  return {
    glyph: style.glyph,
    text: style.text,
    color: color(style.role),
    bg: style.plain ? null : background(style.role),
    strong: style.bold,
  };
}

export function liveLook(live) {
  const style = liveStyle(live);
  return style ? { glyph: style.glyph, color: color(style.role), key: style.tooltipKey } : null;
}

export function verifyLook(word) {
  if (!VERIFY_WORDS.includes(word)) return null;
  const style = verifyStyle(word);
  return { glyph: style.glyph, text: style.text, color: style.role ? color(style.role) : null };
}

export function contextMeter(tokens, windowSize) {
  const meter = sharedMeter(tokens, windowSize);
  if (!meter) return null;
  return { pct: meter.percent, color: color(meter.role), tooltip: contextTooltipValues(tokens, windowSize) };
}
