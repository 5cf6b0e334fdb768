// What the cockpit takes from the page's shell, in one place.
import { readable } from 'svelte/store';
import { fill, lookup } from '../../lib/i18n.js';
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

export { fill };

export const t = readable((key) => lookup('en', key));

export function toast(kind, message) {
  console.log(`[${kind}]`, message);
}

const isMac = () => /mac/i.test(globalThis.navigator?.platform ?? '');

export function matchCombo(event, combo) {
  const parts = combo.toLowerCase().split('+');
  const key = parts.pop();
  const want = { mod: parts.includes('mod'), shift: parts.includes('shift'), alt: parts.includes('alt') };
  const mod = isMac() ? event.metaKey : event.ctrlKey;
  if (mod !== want.mod || event.shiftKey !== want.shift || event.altKey !== want.alt) return false;
  const pressed = String(event.key ?? '').toLowerCase();
  if (pressed === key) return true;
  if (key === 'comma' && pressed === ',') return true;
  if (key === 'slash' && (pressed === '/' || pressed === '?')) return true;
  if (/^[a-z]$/.test(key) && event.code === `Key${key.toUpperCase()}`) return true;
  if (/^[0-9]$/.test(key) && event.code === `Digit${key}`) return true;
  return false;
}

const LABELS = { comma: ',', slash: '/', plus: '+', minus: '−', escape: 'Esc', enter: 'Enter' };

export function displayCombo(combo) {
  const parts = combo.toLowerCase().split('+');
  const key = parts.pop();
  const label = LABELS[key] ?? key.toUpperCase();
  const names = parts.map((p) => ({ mod: 'Ctrl', shift: 'Shift', alt: 'Alt' })[p] ?? p);
  return [...names, label].join('+');
}

export const agentCommands = readable({});
export const agentCommandsReady = Promise.resolve();
export function resolveAgent(map, project) {
  if (project && map && project in map) return map[project];
  if (map && '*' in map) return map['*'];
  return 'claude';
}

export function navigate(path) {
  globalThis.history?.pushState({}, '', path);
}

export const TopBar = null;
export const SettingsDialog = null;
export const ShortcutsDialog = null;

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
