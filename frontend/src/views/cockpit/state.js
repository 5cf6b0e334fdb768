// The cockpit's keys in local storage (layout, last session) through the shared read rules, and
// the review store of the side panel when that module is there.
import { lastSession, loadLayout, saveLayout } from '../../lib/prefs.js';

export const readLayout = loadLayout;
export const writeLayout = saveLayout;
export const readLastSession = () => lastSession.get() || null;
export const writeLastSession = (id) => lastSession.set(id);

// A deleted session leaves no review behind.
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
