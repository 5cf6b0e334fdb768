// The activity log (newest first, at most 50 entries, memory only) and the toasts, each of which
// is also an entry of the log.
import { derived, get, writable } from 'svelte/store';

const LIMIT = 50;
let counter = 0;
const entries = writable([]);
const lastSeen = writable(0);

export const activity = {
  subscribe: entries.subscribe,
  record(kind, message) {
    counter += 1;
    const entry = { id: counter, kind, message: String(message), at: Date.now() };
    entries.update((list) => [entry, ...list].slice(0, LIMIT));
    return entry;
  },
  clear() {
    entries.set([]);
  },
};

// Entries newer than the last one seen.
export const unread = derived([entries, lastSeen], ([list, seen]) => list.filter((e) => e.id > seen).length);

// Opening the log marks its newest entry seen.
export function markSeen() {
  const newest = get(entries)[0];
  if (newest) lastSeen.set(Math.max(get(lastSeen), newest.id));
}

// The log's age text: under 60 s the just-now text, under an hour minutes, else hours.
export function ageText(at, now, justNow) {
  const seconds = Math.max(0, (now - at) / 1000);
  if (seconds < 60) return justNow;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  return `${Math.floor(seconds / 3600)}h`;
}

export const TOAST_MS = { error: Infinity, warn: 8000, success: 3000, info: 3500 };
export const LOG_MARKS = { error: '✕', warn: '!', success: '✓', info: '·' };

let toastCounter = 0;
const shown = writable([]);
export const toasts = { subscribe: shown.subscribe };

export function dismissToast(id) {
  shown.update((list) => list.filter((t) => t.id !== id));
}

// Shows a toast of a kind (error, warn, success, info) until closed or its time runs out.
export function toast(kind, message) {
  const k = Object.hasOwn(TOAST_MS, kind) ? kind : 'info';
  toastCounter += 1;
  const id = toastCounter;
  shown.update((list) => [...list, { id, kind: k, message: String(message) }]);
  activity.record(k, message);
  if (Number.isFinite(TOAST_MS[k])) setTimeout(() => dismissToast(id), TOAST_MS[k]);
  return id;
}
toast.error = (m) => toast('error', m);
toast.warn = (m) => toast('warn', m);
toast.success = (m) => toast('success', m);
toast.info = (m) => toast('info', m);
