// Where a chip's option list goes: below its button, or above it when the room below is short.

export const FLIP_BELOW = 140;
export const MIN_HEIGHT = 120;
export const MAX_HEIGHT = 300;
export const EDGE = 8;
export const GAP = 4;

const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);

// The list's box for a button's rectangle and the window's size: {up, top, left, maxHeight}.
// `height` is the list's natural height, so a short list sits right at the button when above.
export function placeList(rect, view, { width = rect.width, height = MAX_HEIGHT } = {}) {
  const below = view.height - rect.bottom;
  const above = rect.top;
  const up = below < FLIP_BELOW && above > below;
  const room = (up ? above : below) - GAP - EDGE;
  const maxHeight = clamp(room, MIN_HEIGHT, MAX_HEIGHT);
  const shown = Math.min(height, maxHeight);
  const wanted = up ? rect.top - GAP - shown : rect.bottom + GAP;
  const top = clamp(wanted, EDGE, Math.max(EDGE, view.height - EDGE - shown));
  const left = clamp(rect.left, EDGE, Math.max(EDGE, view.width - EDGE - width));
  return { up, top, left, maxHeight };
}

// A box of the given size at the pointer, kept 8 px inside the window (the context menu).
export function placeAtPointer(x, y, size, view) {
  return {
    left: clamp(x, EDGE, Math.max(EDGE, view.width - EDGE - size.width)),
    top: clamp(y, EDGE, Math.max(EDGE, view.height - EDGE - size.height)),
  };
}
