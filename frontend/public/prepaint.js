// Runs before the first paint, so the window opens in its final colours. Every stored value is
// read and clamped rather than trusted: local storage is user-writable, and a non-number reaching
// a CSS calc() breaks every rule that reads it. A classic script of its own file, because the
// page's policy runs no inline script.
(function () {
  // bg and panel of the first twelve themes; the full palette follows a frame later.
  var SEED = {
    'tolva-ink': ['#16191f', '#1c2128'],
    'tokyo-night-storm': ['#1a1b26', '#1f2335'],
    'catppuccin-mocha': ['#11111b', '#181825'],
    'gruvbox-dark': ['#1d2021', '#282828'],
    nord: ['#2e3440', '#3b4252'],
    dracula: ['#21222c', '#282a36'],
    'everforest-dark': ['#272e33', '#2e383c'],
    'rose-pine': ['#191724', '#1f1d2e'],
    'catppuccin-latte': ['#dce0e8', '#eff1f5'],
    'gruvbox-light': ['#f9f5d7', '#fbf1c7'],
    'solarized-light': ['#eee8d5', '#fdf6e3'],
    'tolva-paper': ['#ddd6c8', '#e7e1d5'],
  };
  var DEFAULT = { dark: ['#16191f', '#1c2128'], light: ['#ddd6c8', '#e7e1d5'] };

  function number(raw, min, max, fallback) {
    if (raw === null || String(raw).trim() === '') return fallback;
    var n = Number(raw);
    return isFinite(n) && n >= min && n <= max ? n : fallback;
  }

  try {
    var root = document.documentElement;
    var store = window.localStorage;
    var mode = store.getItem('theme');
    var prefersDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    // Any value but "light" and "dark" is "system", as the theme store reads it, so the first
    // frame never paints a mode the store then flips.
    var dark = mode === 'dark' || (mode !== 'light' && prefersDark);
    root.classList.toggle('dark', dark);
    var id = store.getItem(dark ? 'tv-theme-dark' : 'tv-theme-light');
    var seed = Object.prototype.hasOwnProperty.call(SEED, id) ? SEED[id] : DEFAULT[dark ? 'dark' : 'light'];
    root.style.setProperty('--tv-bg', seed[0]);
    root.style.setProperty('--tv-panel', seed[1]);
    root.style.setProperty('--tv-density', String(number(store.getItem('tv-density'), 0.8, 1.4, 1)));
    root.style.setProperty('--tv-diff-font', number(store.getItem('tv-diff-font'), 9, 18, 11.5) + 'px');
    var lang = store.getItem('language');
    if (lang) root.setAttribute('lang', lang);
  } catch (e) {
    // Local storage unavailable: the stylesheet's defaults apply.
  }

  // The window paints the page's surface (the colour of the top bar and the sidebar at its
  // edges) from the moment it maps: the last colour it was told, kept for the next start. It
  // keeps the page covered until the first frame with the app drawn, so the cover never lifts
  // over a bare document of another colour.
  function toWindow(message) {
    try {
      document.dispatchEvent(
        new CustomEvent('tolva:request', {
          cancelable: true,
          detail: JSON.stringify({ id: 'prepaint', handler: 'tolvaShell', message: message }),
        }),
      );
    } catch (e) {
      // Outside the desktop window nobody listens.
    }
  }
  var told = null;
  function tellSurface() {
    var panel = getComputedStyle(document.documentElement).getPropertyValue('--tv-panel').trim();
    if (!panel || panel === told) return;
    told = panel;
    toWindow({ op: 'background', color: panel });
  }
  tellSurface();
  // The theme store sets the full palette on the root element, now and on every change.
  if (window.MutationObserver) {
    new MutationObserver(tellSurface).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ['style', 'class'],
    });
  }
  // The page's module runs (and mounts the app, its theme applied) before the document counts
  // as loaded. A callback of the next frame runs before it is drawn; a task queued from it runs
  // after.
  function afterFirstFrame() {
    requestAnimationFrame(function () {
      setTimeout(function () {
        toWindow({ op: 'painted' });
      }, 0);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', afterFirstFrame);
  else afterFirstFrame();
})();
