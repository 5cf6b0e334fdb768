// The cockpit's keys in local storage: the layout and the last selected session.
import { KEYS, getItem, readObject, removeItem, setItem } from '../../lib/prefs.js';

// {rail, panel} as stored; anything but a JSON object reads as {}.
export function readLayout() {
  return readObject(getItem(KEYS.layout));
}

export function writeLayout({ rail, panel }) {
  setItem(KEYS.layout, JSON.stringify({ rail: rail === true, panel: panel ?? null }));
}

export function readLastSession() {
  return getItem(KEYS.lastSession) || null;
}

// Stores the selected session, or removes the key when none is selected.
export function writeLastSession(id) {
  if (id) setItem(KEYS.lastSession, id);
  else removeItem(KEYS.lastSession);
}

// The review store of the side panel, when that module is there: a deleted session leaves no
// review behind.
const reviewModules = import.meta.glob(['./reviews.js', '../../lib/reviews.js'], { eager: true });

export function forgetReview(id) {
  for (const mod of Object.values(reviewModules)) {
    if (typeof mod.forgetReview === 'function') mod.forgetReview(id);
    else if (typeof mod.reviews?.forget === 'function') mod.reviews.forget(id);
    else if (typeof mod.reviews?.update === 'function')
      mod.reviews.update((all) => {
        const next = { ...all };
        delete next[id];
        return next;
      });
  }
}
