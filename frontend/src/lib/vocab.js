// One set of glyphs and colours for session states, live agent states, verify results,
// severities and the context meter, shared by every view. Colours are theme roles; `color()`
// turns a role into its CSS variable.

export const color = (role) => `var(--tv-${role})`;
export const background = (role) => `var(--tv-${role}-bg)`;

const STATES = {
  'needs-decision': { glyph: '◆', role: 'need', text: 'needs decision', bold: true },
  converged: { glyph: '✓', role: 'conv', text: 'converged' },
  running: { glyph: '▸', role: 'run', text: 'running' },
  tripped: { glyph: '▲', role: 'trip', text: 'tripped' },
  'verify-repeat-fail': { glyph: '↻', role: 'vrf', text: 'verify-repeat-fail' },
  capped: { glyph: '⊘', role: 'cap', text: 'capped' },
  stalled: { glyph: '‖', role: 'stall', text: 'stalled' },
  cancelled: { glyph: '⊗', role: 'canc', text: 'cancelled' },
  interrupted: { glyph: '↯', role: 'canc', text: 'interrupted' },
  failed: { glyph: '✕', role: 'trip', text: 'failed' },
  'checks-not-run': { glyph: '⊘', role: 'cap', text: 'checks not run' },
  idle: { glyph: '○', role: 'fg3', text: 'idle', plain: true },
};

// {glyph, role, text, bold, plain}: `plain` states have no background tint. The badge texts are
// the same in every language.
export function stateStyle(state) {
  const known = Object.hasOwn(STATES, state) ? STATES[state] : null;
  if (known) return { bold: false, plain: false, ...known };
  return { glyph: '·', role: 'fg3', text: String(state ?? ''), bold: false, plain: true };
}

const LIVE = {
  waiting: { glyph: '◆', role: 'need', tooltipKey: 'live.waiting' },
  running: { glyph: '●', role: 'run', tooltipKey: 'live.running' },
  idle: { glyph: '○', role: 'fg3', tooltipKey: 'live.idle' },
  gone: { glyph: '·', role: 'canc', tooltipKey: 'live.gone' },
};

// {glyph, role, tooltipKey} of a live agent state, or null when none is known.
export function liveStyle(live) {
  if (live === null || live === undefined || live === '') return null;
  if (Object.hasOwn(LIVE, live)) return LIVE[live];
  return { glyph: '·', role: 'fg3', tooltipKey: null };
}

const VERIFY = {
  pass: { glyph: '✓', text: 'pass', role: 'conv', chip: false },
  fail: { glyph: '✕', text: 'fail', role: 'trip', chip: false },
  timeout: { glyph: '⧗', text: 'timeout', role: null, chip: true },
  'no-checks': { glyph: '▢', text: 'no checks', role: null, chip: true },
  skipped: { glyph: '–', text: 'skipped', role: null, chip: true },
  'not-run': { glyph: '⊘', text: 'not run', role: null, chip: true },
};

// {glyph, text, role, chip}: chips are neutral; an unknown word shows "—" alone.
export function verifyStyle(word) {
  if (Object.hasOwn(VERIFY, word)) return VERIFY[word];
  return { glyph: '', text: '—', role: null, chip: false };
}

export const VERIFY_WORDS = Object.keys(VERIFY);

const SEVERITY = { critical: 'trip', high: 'need', medium: 'cap', low: 'fg3' };

// The colour role of a finding's severity, compared in lower case.
export function severityRole(severity) {
  const s = String(severity ?? '').toLowerCase();
  return Object.hasOwn(SEVERITY, s) ? SEVERITY[s] : 'fg3';
}

// The context meter of a fleet row: null unless tokens are known and the window is above 0.
// {fraction (0..1), percent (rounded), role}.
export function contextMeter(tokens, window) {
  if (typeof tokens !== 'number' || !Number.isFinite(tokens)) return null;
  if (typeof window !== 'number' || !(window > 0)) return null;
  const fraction = Math.min(1, Math.max(0, tokens / window));
  const role = fraction >= 0.9 ? 'need' : fraction >= 0.75 ? 'cap' : 'fg3';
  return { fraction, percent: Math.round(fraction * 100), role };
}

// The meter's tooltip values: p the percentage, u and t in the user's number format.
export function contextTooltipValues(tokens, window, locale) {
  const meter = contextMeter(tokens, window);
  if (!meter) return null;
  const format = (n) => n.toLocaleString(locale);
  return { p: meter.percent, u: format(tokens), t: format(window) };
}
