import { DEFAULTS, KEYS, clampWidth as clamp, getItem, readInteger, setItem } from '../../lib/prefs.js';

// Widths of the sidebar and the side panel: reading them back, clamping to the window, and the
// steps of the keyboard and the pointer.

export const SIDEBAR = {
  key: KEYS.sidebarWidth,
  initial: DEFAULTS.sidebarWidth,
  min: 200,
  reserve: 520,
  edge: 'right',
};
export const REVIEW_PANEL = {
  key: KEYS.reviewPanelWidth,
  initial: DEFAULTS.reviewPanelWidth,
  min: 360,
  reserve: 520,
  edge: 'left',
};
export const STEP = 16;
export const SHIFT_STEP = 80;

// The width between the minimum and what leaves the reserve to the rest of the window; never
// below the minimum, even in a window too narrow for both.
export function clampWidth(width, { min, reserve }, windowWidth) {
  return clamp(width, min, reserve, windowWidth);
}

// A stored width that is not an integer reads as the default.
export function readWidth(text, { initial }) {
  return readInteger(text, initial);
}

// The width under the pointer: a grip on the left edge measures from the window's right side.
export function widthAtPointer(x, { edge }, windowWidth) {
  return edge === 'left' ? windowWidth - x : x;
}

// The change an arrow key makes, or 0 for other keys. The arrow pointing away from the panel
// grows it.
export function keyStep(key, shift, { edge }) {
  const grow = edge === 'left' ? 'ArrowLeft' : 'ArrowRight';
  const shrink = edge === 'left' ? 'ArrowRight' : 'ArrowLeft';
  const step = shift ? SHIFT_STEP : STEP;
  if (key === grow) return step;
  if (key === shrink) return -step;
  return 0;
}

export function loadWidth(spec) {
  return readWidth(getItem(spec.key), spec);
}

export function storeWidth(spec, width) {
  setItem(spec.key, Math.round(width));
}
