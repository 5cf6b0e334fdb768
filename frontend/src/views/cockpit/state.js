// The cockpit's keys in local storage: the layout and the last selected session.

const LAYOUT_KEY = 'tv-layout';
const LAST_KEY = 'tv-last-session';

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// {rail, panel} as stored; anything but a JSON object reads as {}.
export function readLayout() {
  try {
    const value = JSON.parse(storage()?.getItem(LAYOUT_KEY) ?? '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function writeLayout({ rail, panel }) {
  try {
    storage()?.setItem(LAYOUT_KEY, JSON.stringify({ rail: rail === true, panel: panel ?? null }));
  } catch {
    // Only the layout is forgotten.
  }
}

export function readLastSession() {
  try {
    return storage()?.getItem(LAST_KEY) || null;
  } catch {
    return null;
  }
}

// Stores the selected session, or removes the key when none is selected.
export function writeLastSession(id) {
  try {
    if (id) storage()?.setItem(LAST_KEY, id);
    else storage()?.removeItem(LAST_KEY);
  } catch {
    // Only the selection across restarts is forgotten.
  }
}

// The review store of the side panel, when that module is there.
const reviewModules = import.meta.glob(['./reviews.js'], { eager: true });

export function forgetReview(id) {
  for (const mod of Object.values(reviewModules)) mod.forgetReview?.(id);
}
