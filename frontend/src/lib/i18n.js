// The message table in five languages, key lookup and placeholder filling.
import en from './messages/en.js';
import ja from './messages/ja.js';
import vi from './messages/vi.js';
import zh from './messages/zh.js';
import ko from './messages/ko.js';

// Codes in the order of the language select, with each language's own name.
export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'ja', name: '日本語' },
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'zh', name: '中文' },
  { code: 'ko', name: '한국어' },
];
export const DEFAULT_LANGUAGE = 'en';
export const MESSAGES = { en, ja, vi, zh, ko };

export function isLanguage(code) {
  return typeof code === 'string' && Object.hasOwn(MESSAGES, code);
}

// The text of `key` in `lang`. A stored language that is none of the five reads English; a key
// missing (or empty) in the language shows the key itself, so a gap is visible, not blank.
export function lookup(lang, key) {
  const table = isLanguage(lang) ? MESSAGES[lang] : MESSAGES[DEFAULT_LANGUAGE];
  const text = Object.hasOwn(table, key) ? table[key] : undefined;
  return typeof text === 'string' && text !== '' ? text : key;
}

// A count's plural form, "{n, plural, one {# file} other {# files}}": the form of the category the
// language's plural rules give the count ("other" when the text has none for it), its "#" the count.
const PLURAL = /\{([A-Za-z_][A-Za-z0-9_]*), plural,((?:\s*[a-z]+\s*\{[^{}]*\})+)\s*\}/g;
const FORM = /([a-z]+)\s*\{([^{}]*)\}/g;

const rules = new Map();
function pluralRules(lang) {
  if (!rules.has(lang)) rules.set(lang, new Intl.PluralRules(isLanguage(lang) ? lang : DEFAULT_LANGUAGE));
  return rules.get(lang);
}

function plural(lang, count, forms) {
  const byCategory = new Map([...forms.matchAll(FORM)].map((m) => [m[1], m[2]]));
  const n = Number(count);
  const form = byCategory.get(pluralRules(lang).select(n)) ?? byCategory.get('other') ?? '';
  return form.replaceAll('#', String(count));
}

// Replaces every "{name}" whose name is among `values` by the value's text, and every plural form
// of such a name by the form `lang`'s plural rules choose; other braces stay.
export function fill(text, values, lang = DEFAULT_LANGUAGE) {
  if (!values) return text;
  return String(text)
    .replace(PLURAL, (whole, name, forms) =>
      Object.hasOwn(values, name) ? plural(lang, values[name], forms) : whole,
    )
    .replace(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g, (whole, name) =>
      Object.hasOwn(values, name) ? String(values[name]) : whole,
    );
}

// The names of the placeholders a text holds (plural forms included), sorted, each once.
export function placeholders(text) {
  const names = new Set();
  for (const m of String(text).matchAll(PLURAL)) names.add(m[1]);
  for (const m of String(text).matchAll(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g)) names.add(m[1]);
  return [...names].sort();
}

const GLYPH_NAMES = { '⌘': 'Ctrl', '⇧': 'Shift', '⌥': 'Alt' };
const GLYPH_ORDER = ['⌘', '⇧', '⌥'];

// Texts write shortcuts the Mac way ("⌘N", "⌘+"). Off the Mac they read as the shortcut display
// shows them ("Ctrl+N", "Ctrl++"), so a hint never names a key the keyboard does not have.
export function platformText(text, mac) {
  if (mac) return text;
  return String(text).replace(/([⌘⇧⌥]+)(Enter|[^\s⌘⇧⌥])/g, (_, mods, key) => {
    const names = GLYPH_ORDER.filter((g) => mods.includes(g)).map((g) => GLYPH_NAMES[g]);
    return [...names, key].join('+');
  });
}

// The text of a failed action: the action's label, ": " and the command's error text.
export function actionError(t, key, err) {
  return `${t(key)}: ${typeof err === 'string' ? err : (err?.message ?? String(err))}`;
}
