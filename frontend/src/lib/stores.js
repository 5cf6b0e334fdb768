// The preference stores the views subscribe to: language and texts, colour mode and theme,
// density, review type size and terminal font. Each keeps its value in local storage (prefs.js
// says how it is read) and, where the stylesheet needs it, on the root element.
import { derived, get, readable, writable } from 'svelte/store';
import { fill, lookup, platformText } from './i18n.js';
import { isMac } from './platform.js';
import { DEFAULTS, KEYS, RANGES, getItem, readMode, readNumber, readTerminalFont, setItem } from './prefs.js';
import { applyTheme, resolveTheme, themeById } from './themes.js';

const mac = isMac();
const root = () => globalThis.document?.documentElement;

// Setting a code stores it and republishes `t`.
export const language = (() => {
  const store = writable(getItem(KEYS.language) ?? DEFAULTS.language);
  return {
    subscribe: store.subscribe,
    set(code) {
      setItem(KEYS.language, code);
      store.set(code);
    },
  };
})();

// t(key, values?): the key's text in the current language, placeholders filled. Mac shortcut
// glyphs in the text read as the Ctrl form elsewhere; the values are left as they are.
export const t = derived(
  language,
  (lang) => (key, values) => fill(platformText(lookup(lang, key), mac), values, lang),
);

export const mode = (() => {
  const store = writable(readMode(getItem(KEYS.mode)));
  return {
    subscribe: store.subscribe,
    set(value) {
      const m = readMode(value);
      setItem(KEYS.mode, m);
      store.set(m);
    },
  };
})();

// Whether the operating system prefers dark, following its changes.
export const systemPrefersDark = readable(false, (set) => {
  const query = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
  if (!query) return undefined;
  set(query.matches);
  const changed = (e) => set(e.matches);
  query.addEventListener?.('change', changed);
  return () => query.removeEventListener?.('change', changed);
});

export const resolvedMode = derived([mode, systemPrefersDark], ([m, dark]) =>
  m === 'system' ? (dark ? 'dark' : 'light') : m,
);

// The theme ids stored per mode, as stored (the active theme resolves unknown ones).
const themeIds = writable({
  dark: getItem(KEYS.themeDark),
  light: getItem(KEYS.themeLight),
});

export const activeTheme = derived([resolvedMode, themeIds], ([m, ids]) => resolveTheme(m, ids[m]));

// Stores the theme under the key of the resolved mode only; the other mode keeps its choice.
export function chooseTheme(id) {
  if (!themeById(id)) return;
  const m = get(resolvedMode);
  setItem(m === 'dark' ? KEYS.themeDark : KEYS.themeLight, id);
  themeIds.update((ids) => ({ ...ids, [m]: id }));
}

// Keeps the root element's `dark` class and variables on the active theme; returns the stop.
export function startTheme(element = root()) {
  return activeTheme.subscribe((theme) => {
    if (element) applyTheme(theme, element);
  });
}

// A number kept in a range; an out-of-range or malformed value falls back to the default. The
// value also lives in a CSS variable on the root element.
function rangeStore(key, range, fallback, variable, unit) {
  const store = writable(readNumber(getItem(key), range, fallback));
  const apply = (n) => root()?.style.setProperty(variable, `${n}${unit}`);
  return {
    subscribe: store.subscribe,
    set(value) {
      const n = readNumber(value, range, fallback);
      setItem(key, String(n));
      apply(n);
      store.set(n);
    },
    reset() {
      this.set(fallback);
    },
    // Puts the current value on the root element without storing it.
    apply() {
      apply(get(store));
    },
  };
}

export const density = rangeStore(KEYS.density, RANGES.density, DEFAULTS.density, '--tv-density', '');
export const diffFontSize = rangeStore(
  KEYS.diffFont,
  RANGES.diffFont,
  DEFAULTS.diffFont,
  '--tv-diff-font',
  'px',
);

// Setting trims; blank text stores the default stack.
export const terminalFont = (() => {
  const store = writable(readTerminalFont(getItem(KEYS.terminalFont)));
  return {
    subscribe: store.subscribe,
    set(value) {
      const font = readTerminalFont(value);
      setItem(KEYS.terminalFont, font);
      store.set(font);
    },
  };
})();
