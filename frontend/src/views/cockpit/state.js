// The cockpit's keys in local storage (layout, last session) through the shared read rules, and
// the review store's clean-up for a deleted session.
import { lastSession, loadLayout, saveLayout } from '../../lib/prefs.js';

export const readLayout = loadLayout;
export const writeLayout = saveLayout;
export const readLastSession = () => lastSession.get() || null;
export const writeLastSession = (id) => lastSession.set(id);

// A deleted session leaves no review behind.
export { forgetReview } from './reviews.js';
