// Local-storage keys of the page and the rules that read them. Local storage is user-writable, so
// every value is read defensively: clamped, or the default when malformed. Storage that throws on
// access (disabled, full, sandboxed) is ignored and the defaults apply.
import { DEFAULT_THEME, themeById } from './themes.js';

export const KEYS = {
  mode: 'theme',
  themeDark: 'tv-theme-dark',
  themeLight: 'tv-theme-light',
  language: 'language',
  density: 'tv-density',
  diffFont: 'tv-diff-font',
  terminalFont: 'tv-terminal-font',
  termFontSize: 'tv-term-font-size',
  sidebarWidth: 'tv.sidebar.w',
  reviewPanelWidth: 'tv.panel.review.w',
  layout: 'tv-layout',
  lastSession: 'tv-last-session',
  sessionGoals: 'tv-session-goals',
  legacyAgentCommands: 'tv-agent-commands',
};

export const DEFAULTS = {
  mode: 'system',
  language: 'en',
  density: 1,
  diffFont: 11.5,
  terminalFont:
    "'IBM Plex Mono', 'JetBrainsMono Nerd Font Mono', 'MesloLGS Nerd Font Mono', 'FiraCode Nerd Font Mono', 'Hack Nerd Font Mono', ui-monospace, monospace",
  termFontSize: 12,
  sidebarWidth: 256,
  reviewPanelWidth: 620,
};

export const RANGES = {
  density: [0.8, 1.4],
  diffFont: [9, 18],
  termFontSize: [8, 28],
};

export function getItem(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(key, value) {
  try {
    globalThis.localStorage?.setItem(key, String(value));
  } catch {
    // Not stored: the value still holds for this page's life.
  }
}

export function removeItem(key) {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    // Nothing to do.
  }
}

// "system", "light" or "dark"; anything else is "system".
export function readMode(raw) {
  return raw === 'light' || raw === 'dark' ? raw : 'system';
}

// A stored theme id when it names a theme, else the default of the mode.
export function readThemeId(raw, mode) {
  return themeById(raw) ? raw : DEFAULT_THEME[mode];
}

// A finite number inside [min, max] (text as stored), else the default.
/**
 * @param {unknown} raw
 * @param {number[]} range
 * @param {number} fallback
 */
export function readNumber(raw, [min, max], fallback) {
  if (raw === null || raw === undefined || String(raw).trim() === '') return fallback;
  const n = Number(raw);
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}

// An integer as stored ("256", not "256.5" or "wide"), else the default; clamping is the
// caller's, since its bounds depend on the window.
export function readInteger(raw, fallback) {
  if (typeof raw !== 'string' || !/^\s*-?\d+\s*$/.test(raw)) return fallback;
  return Number(raw);
}

// A JSON object (not an array, not null); anything else reads as {}.
export function readObject(raw) {
  if (typeof raw !== 'string') return {};
  try {
    const value = JSON.parse(raw);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// A font stack; blank text is the default stack.
export function readTerminalFont(raw) {
  const text = typeof raw === 'string' ? raw.trim() : '';
  return text === '' ? DEFAULTS.terminalFont : text;
}

export const readDensity = (raw) => readNumber(raw, RANGES.density, DEFAULTS.density);
export const readDiffFont = (raw) => readNumber(raw, RANGES.diffFont, DEFAULTS.diffFont);
export const readTermFontSize = (raw) => readNumber(raw, RANGES.termFontSize, DEFAULTS.termFontSize);

// The cockpit's layout {rail, panel}: anything but an object reads as {}.
export function loadLayout() {
  return readObject(getItem(KEYS.layout));
}

export function saveLayout({ rail, panel }) {
  setItem(KEYS.layout, JSON.stringify({ rail: Boolean(rail), panel: panel === 'review' ? 'review' : null }));
}

// Session id -> the goal typed when it was created.
export function loadGoals() {
  return readObject(getItem(KEYS.sessionGoals));
}

// Stores a session's goal, trimmed; empty text removes the entry.
export function setGoal(id, text) {
  const goals = loadGoals();
  const goal = String(text ?? '').trim();
  if (goal === '') delete goals[id];
  else goals[id] = goal;
  setItem(KEYS.sessionGoals, JSON.stringify(goals));
}

export const removeGoal = (id) => setGoal(id, '');

// The last selected session, removed when none is selected.
export const lastSession = {
  get: () => getItem(KEYS.lastSession),
  set(id) {
    if (id) setItem(KEYS.lastSession, id);
    else removeItem(KEYS.lastSession);
  },
};

// A resizable width: the stored integer (else the default), clamped to
// [min, max(min, window width - reserve)].
export function clampWidth(width, min, reserve, windowWidth) {
  return Math.min(Math.max(width, min), Math.max(min, windowWidth - reserve));
}
