// Client-side routes: "/" the cockpit, "/fleet" the fleet and decisions, "/projects" the
// project cards; any other path is the error page.
import { writable } from 'svelte/store';

export const ROUTES = { '/': 'cockpit', '/fleet': 'fleet', '/projects': 'projects' };

// The view name of a path, or null for the error page. A trailing "/" is ignored.
export function matchRoute(path) {
  const p = path.length > 1 ? path.replace(/\/+$/, '') : path;
  return Object.hasOwn(ROUTES, p) ? ROUTES[p] : null;
}

function current() {
  const loc = globalThis.location;
  return {
    path: loc?.pathname ?? '/',
    query: new URLSearchParams(loc?.search ?? ''),
  };
}

const store = writable(current());
export const route = { subscribe: store.subscribe };

if (typeof window !== 'undefined') {
  window.addEventListener('popstate', () => store.set(current()));
}

// Goes to a path with an optional query ("/fleet?view=decisions"); `replace` keeps history.
export function navigate(to, { replace = false } = {}) {
  try {
    if (replace) history.replaceState(null, '', to);
    else history.pushState(null, '', to);
  } catch (err) {
    console.error('Navigation failed:', err);
    return;
  }
  store.set(current());
}

// Removes query keys once acted on, replacing the history entry rather than adding one.
export function removeQuery(...keys) {
  const url = new URL(globalThis.location.href);
  let changed = false;
  for (const key of keys) {
    if (url.searchParams.has(key)) {
      url.searchParams.delete(key);
      changed = true;
    }
  }
  if (!changed) return;
  const search = url.searchParams.toString();
  navigate(`${url.pathname}${search ? `?${search}` : ''}${url.hash}`, { replace: true });
}

// The path of a session in the cockpit.
export const sessionPath = (id) => `/?session=${encodeURIComponent(id)}`;
