// The columns and rows the emulator fitted panes to, so that a terminal can open at its size
// before its emulator is made (which takes a tenth of a second or more). For one font at one
// pixel ratio the fit's columns follow the pane's width alone and its rows the height alone, and
// neither falls as the pane grows: a width between two widths fitted to the same columns fits
// to those columns too, and so for rows. The panes around it move a pane by a pixel or two as
// they fill in; a size that near one seen is taken to fit as that one did, and when it does not
// the emulator's own fit follows once it is made.

const LIMIT = 64;
const fonts = new Map();

// What a fit in `element` depends on: its width and height in whole pixels, as the fit reads
// them, and the font; null while the element has no size.
export function fitKey(element, font, fontSize) {
  if (!element) return null;
  const style = window.getComputedStyle(element);
  const width = parseInt(style.getPropertyValue('width'));
  const height = parseInt(style.getPropertyValue('height'));
  if (!(width > 0 && height > 0)) return null;
  return { width, height, font: `${window.devicePixelRatio}|${fontSize}|${font}` };
}

function keep(sizes, size, count) {
  sizes.delete(size);
  sizes.set(size, count);
  if (sizes.size > LIMIT) sizes.delete(sizes.keys().next().value);
}

export function rememberFit(key, cols, rows) {
  if (key === null || !(cols > 0 && rows > 0)) return;
  let seen = fonts.get(key.font);
  if (!seen) fonts.set(key.font, (seen = { widths: new Map(), heights: new Map() }));
  keep(seen.widths, key.width, cols);
  keep(seen.heights, key.height, rows);
}

const NEAR = 2;

// The count `size` fits to, as sizes seen on both sides of it (or itself) tell it, else as the
// nearest size seen within NEAR pixels does.
function countAt(sizes, size) {
  if (sizes.has(size)) return sizes.get(size);
  let below = null;
  let above = null;
  for (const seen of sizes.keys()) {
    if (seen < size && (below === null || seen > below)) below = seen;
    if (seen > size && (above === null || seen < above)) above = seen;
  }
  const under = below === null ? null : sizes.get(below);
  const over = above === null ? null : sizes.get(above);
  if (under !== null && under === over) return under;
  const nearUnder = below !== null && size - below <= NEAR ? size - below : Infinity;
  const nearOver = above !== null && above - size <= NEAR ? above - size : Infinity;
  if (nearUnder === Infinity && nearOver === Infinity) return null;
  if (nearUnder === nearOver) return null;
  return nearUnder < nearOver ? under : over;
}

// The columns and rows a pane of this key fits to, or null when the fits seen so far do not tell.
export function knownFit(key) {
  const seen = key === null ? null : fonts.get(key.font);
  if (!seen) return null;
  const cols = countAt(seen.widths, key.width);
  const rows = countAt(seen.heights, key.height);
  return cols === null || rows === null ? null : { cols, rows };
}

export function forgetFits() {
  fonts.clear();
}
