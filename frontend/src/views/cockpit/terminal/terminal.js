// The terminal pane's rules that need no emulator: which of the emulator's own answers never
// reach the agent, the label without its environment, the folder as the header shows it, zoom.

import { DEFAULTS, RANGES } from '../../../lib/prefs.js';

const ESC = '\u001b';

const DEVICE_ATTRIBUTES = /^\u001b\[[?>][0-9;]*c$/;
const MODE_REPORT = /^\u001b\[\?[0-9;]*\$y$/;
const COLOUR_REPORT = /^\u001b\][0-9]+;rgb:[0-9a-fA-F/]*(\u0007|\u001b\\)$/;
const SGR_MOUSE = /^\u001b\[<([0-9]+);[0-9]+;[0-9]+[Mm]$/;

// Motion with no button held: bit 32 set and the button bits both on.
const isIdleMotion = (b) => (b & 32) !== 0 && (b & 3) === 3;

// True for a chunk the emulator produced by itself (a reply to a query, a bare mouse move).
export function isEmulatorAnswer(chunk) {
  if (typeof chunk !== 'string' || !chunk.startsWith(ESC)) return false;
  if (DEVICE_ATTRIBUTES.test(chunk) || MODE_REPORT.test(chunk) || COLOUR_REPORT.test(chunk)) return true;
  if (chunk.startsWith(`${ESC}P`) && chunk.endsWith(`${ESC}\\`) && chunk.length >= 4) return true;
  const sgr = SGR_MOUSE.exec(chunk);
  if (sgr) return isIdleMotion(Number(sgr[1]));
  if (chunk.length === 6 && chunk.startsWith(`${ESC}[M`)) {
    const code = chunk.charCodeAt(3);
    return code >= 32 && code <= 255 && isIdleMotion(code - 32);
  }
  return false;
}

// Inputs that take no typed text.
const UNTYPED_INPUTS = new Set([
  'button',
  'checkbox',
  'color',
  'file',
  'image',
  'radio',
  'range',
  'reset',
  'submit',
]);

// Whether `focused` keeps the focus when the terminal opens: a field the user types into, or
// anything in a dialog or an open list. What the user only clicked (the session's own row, a
// button) gives it up, so the next key goes to the terminal.
export function keepsFocus(focused, host) {
  if (!focused || focused === focused.ownerDocument?.body || host?.contains(focused)) return false;
  if (focused.closest?.('[role=dialog], dialog, [role=listbox], [role=menu]')) return true;
  if (focused.isContentEditable) return true;
  const tag = focused.tagName;
  if (tag === 'INPUT') return !UNTYPED_INPUTS.has(focused.type);
  return tag === 'TEXTAREA' || tag === 'SELECT';
}

const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*=("[^"]*"|'[^']*'|\S+)\s+/;

// Whether a wheel turn over the terminal is the emulator's: it scrolls the main screen's
// scrollback, or goes to a program that asked for the mouse. On a program's own screen that did
// not ask, the emulator would type arrow keys into it instead: the turn is dropped there.
export function wheelIsTerminals(term) {
  const mouse = term?.modes?.mouseTrackingMode ?? 'none';
  return mouse !== 'none' || term?.buffer?.active?.type !== 'alternate';
}

// The command as the header shows it: leading NAME=value assignments removed.
export function displayLabel(label) {
  let rest = String(label ?? '').trimStart();
  for (let m = ASSIGNMENT.exec(rest); m; m = ASSIGNMENT.exec(rest)) rest = rest.slice(m[0].length);
  return rest.trim() === '' ? String(label ?? '').trim() : rest;
}

// The working folder with the home part as "~", and a deep path shortened to
// root/first/…/last.
export function shortFolder(path, home) {
  let p = String(path ?? '');
  let root = '/';
  if (home && home.length > 1) {
    const h = home.replace(/\/+$/, '');
    if (p === h || p.startsWith(`${h}/`)) {
      p = `~${p.slice(h.length)}`;
      root = '~';
    }
  }
  const parts = (root === '~' ? p.slice(1) : p).split('/').filter(Boolean);
  if (parts.length <= 3) return p;
  return [root === '~' ? '~' : '', parts[0], '…', parts[parts.length - 1]].join('/');
}

const [FONT_MIN, FONT_MAX] = RANGES.termFontSize;
const FONT_DEFAULT = DEFAULTS.termFontSize;

// The font size after a zoom key (Command or Control held, Alt not), or null for other keys.
export function zoomedSize(size, event) {
  if (!(event.metaKey || event.ctrlKey) || event.altKey) return null;
  let next;
  if (event.key === '=' || event.key === '+') next = size + 1;
  else if (event.key === '-' || event.key === '_') next = size - 1;
  else if (event.key === '0') next = FONT_DEFAULT;
  else return null;
  return Math.min(FONT_MAX, Math.max(FONT_MIN, Math.round(next)));
}

// The emulator's colours from a theme's colours.
export function terminalTheme(c) {
  return {
    background: c.panel,
    foreground: c.fg2,
    white: c.fg2,
    cursor: c.accent,
    cursorAccent: c.panel,
    selectionBackground: c.sel,
    black: c.panel3,
    red: c.trip,
    brightRed: c.trip,
    green: c.conv,
    brightGreen: c.conv,
    yellow: c.need,
    brightYellow: c.need,
    blue: c.run,
    brightBlue: c.run,
    magenta: c.cap,
    brightMagenta: c.cap,
    cyan: c.vrf,
    brightCyan: c.vrf,
    brightBlack: c.fg3,
    brightWhite: c.fg,
  };
}

// The dim line written when the terminal ends or detaches.
export const endLine = (text) => `\r\n\u001b[2m── ${text} ──\u001b[0m\r\n`;
// An error's own line breaks (git's reasons have several) start their lines at the left edge.
export const errorLine = (text) => `\r\n\u001b[31m${String(text).replace(/\r?\n/g, '\r\n')}\u001b[0m\r\n`;

// Only http and https links open, after the user says yes.
export function isOpenableLink(uri) {
  try {
    const url = new URL(uri);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}
