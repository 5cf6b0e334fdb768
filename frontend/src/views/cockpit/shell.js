// What the cockpit takes from the page's shell, in one place.
import { readable } from 'svelte/store';

export const t = readable((key) => key);

export function fill(text, values = {}) {
  return String(text).replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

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

const STATE_LOOK = {
  'needs-decision': ['◆', 'need', 'needs decision'],
  converged: ['✓', 'conv', 'converged'],
  running: ['▸', 'run', 'running'],
  tripped: ['▲', 'trip', 'tripped'],
  'verify-repeat-fail': ['↻', 'vrf', 'verify-repeat-fail'],
  capped: ['⊘', 'cap', 'capped'],
  stalled: ['‖', 'stall', 'stalled'],
  cancelled: ['⊗', 'canc', 'cancelled'],
  idle: ['○', null, 'idle'],
};

export function stateLook(state) {
  const [glyph, role, text] = STATE_LOOK[state] ?? ['·', null, String(state ?? '')];
  return {
    glyph,
    text,
    color: role ? `var(--tv-${role})` : 'var(--tv-fg3)',
    bg: role ? `var(--tv-${role}-bg)` : null,
    strong: state === 'needs-decision',
  };
}

const LIVE_LOOK = {
  waiting: ['◆', 'var(--tv-need)', 'live.waiting'],
  running: ['●', 'var(--tv-run)', 'live.running'],
  idle: ['○', 'var(--tv-fg3)', 'live.idle'],
  gone: ['·', 'var(--tv-canc)', 'live.gone'],
};

export function liveLook(live) {
  if (live == null) return null;
  const [glyph, color, key] = LIVE_LOOK[live] ?? ['·', 'var(--tv-fg3)', null];
  return { glyph, color, key };
}

const VERIFY_LOOK = {
  pass: ['✓', 'pass', 'var(--tv-conv)'],
  fail: ['✕', 'fail', 'var(--tv-trip)'],
  timeout: ['⧗', 'timeout', null],
  'no-checks': ['▢', 'no checks', null],
  skipped: ['–', 'skipped', null],
};

export function verifyLook(verify) {
  const look = VERIFY_LOOK[verify];
  return look ? { glyph: look[0], text: look[1], color: look[2] } : null;
}

export function contextMeter(tokens, windowSize) {
  if (tokens == null || !(windowSize > 0)) return null;
  const fraction = Math.min(1, Math.max(0, tokens / windowSize));
  const pct = Math.round(fraction * 100);
  const color = fraction >= 0.9 ? 'var(--tv-need)' : fraction >= 0.75 ? 'var(--tv-cap)' : 'var(--tv-fg3)';
  return { pct, color, tokens, window: windowSize };
}
