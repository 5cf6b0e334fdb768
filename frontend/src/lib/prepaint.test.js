import { beforeEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { SEEDED, THEMES, applyTheme, resolveTheme } from './themes.js';

const script = readFileSync(resolve(__dirname, '../../public/prepaint.js'), 'utf8');

// Runs the entry document's script over a stored state, as the page does before its first paint.
function prepaint(stored, { prefersDark = false } = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  const root = document.documentElement;
  root.removeAttribute('style');
  root.className = 'dark';
  window.matchMedia = (q) => ({ matches: q === '(prefers-color-scheme: dark)' && prefersDark });
  window.eval(script);
  delete window.matchMedia;
  const v = (name) => root.style.getPropertyValue(name);
  return {
    dark: root.classList.contains('dark'),
    bg: v('--tv-bg'),
    panel: v('--tv-panel'),
    density: v('--tv-density'),
    diffFont: v('--tv-diff-font'),
  };
}

describe('pre-paint script', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [{}, false, { dark: false, bg: '#ddd6c8', panel: '#e7e1d5' }],
    [{}, true, { dark: true, bg: '#16191f', panel: '#1c2128' }],
    [{ theme: 'system' }, true, { dark: true, bg: '#16191f', panel: '#1c2128' }],
    [{ theme: 'dark', 'tv-theme-dark': 'nord' }, false, { dark: true, bg: '#2e3440', panel: '#3b4252' }],
    [{ theme: 'light', 'tv-theme-dark': 'nord' }, true, { dark: false, bg: '#ddd6c8', panel: '#e7e1d5' }],
    [
      { theme: 'light', 'tv-theme-light': 'gruvbox-light' },
      true,
      { dark: false, bg: '#f9f5d7', panel: '#fbf1c7' },
    ],
    // One of the ten themes outside the seed table seeds the mode's default until the store runs.
    [{ theme: 'dark', 'tv-theme-dark': 'kanagawa' }, false, { dark: true, bg: '#16191f', panel: '#1c2128' }],
    [
      { theme: 'weird', 'tv-theme-light': 'constructor' },
      false,
      { dark: false, bg: '#ddd6c8', panel: '#e7e1d5' },
    ],
    [{ theme: 'weird' }, true, { dark: true, bg: '#16191f', panel: '#1c2128' }],
    [{ theme: 'light' }, true, { dark: false, bg: '#ddd6c8', panel: '#e7e1d5' }],
  ])('%j (system dark %s)', (stored, prefersDark, colours) => {
    expect(prepaint(stored, { prefersDark })).toMatchObject(colours);
  });

  it.each([
    [{ 'tv-density': '2', 'tv-diff-font': 'abc' }, '1', '11.5px'],
    [{ 'tv-density': '1.2', 'tv-diff-font': '14' }, '1.2', '14px'],
    [{ 'tv-density': '', 'tv-diff-font': '9' }, '1', '9px'],
    [{}, '1', '11.5px'],
  ])('clamps %j', (stored, density, diffFont) => {
    expect(prepaint(stored)).toMatchObject({ density, diffFont });
  });

  it('seeds exactly the first twelve themes with their bg and panel', () => {
    for (const theme of SEEDED) {
      const mode = theme.mode;
      const got = prepaint({ theme: mode, [`tv-theme-${mode}`]: theme.id });
      expect([got.bg, got.panel], theme.id).toEqual([theme.colors.bg, theme.colors.panel]);
    }
  });

  it('storage that throws leaves the stylesheet defaults', () => {
    const saved = Object.getOwnPropertyDescriptor(window, 'localStorage');
    Object.defineProperty(window, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    try {
      document.documentElement.removeAttribute('style');
      expect(() => window.eval(script)).not.toThrow();
      expect(document.documentElement.style.getPropertyValue('--tv-bg')).toBe('');
    } finally {
      Object.defineProperty(window, 'localStorage', saved);
    }
  });

  it('tells the window its surface colour now and on every change, and that it painted', async () => {
    const told = [];
    const onRequest = (event) => {
      const request = JSON.parse(event.detail);
      if (request.handler === 'tolvaShell') told.push(request.message);
    };
    document.addEventListener('tolva:request', onRequest);
    try {
      prepaint({ theme: 'dark', 'tv-theme-dark': 'nord' });
      expect(told).toEqual([{ op: 'background', color: '#3b4252' }]);
      // The theme store's full palette: a new surface colour is told, another variable nothing.
      document.documentElement.style.setProperty('--tv-bg', '#101010');
      await new Promise((r) => setTimeout(r, 0));
      document.documentElement.style.setProperty('--tv-panel', '#202020');
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const mine = told.filter((m) => m.color !== '#3b4252');
      expect(mine[0]).toEqual({ op: 'background', color: '#202020' });
      // (Every earlier run of the script in this file still observes the root element.)
      expect(new Set(mine.filter((m) => m.op === 'background').map((m) => m.color))).toEqual(
        new Set(['#202020']),
      );
      expect(told.some((m) => m.op === 'painted')).toBe(true);
    } finally {
      document.removeEventListener('tolva:request', onRequest);
    }
  });

  // The window's cover and the page's first frame must be one colour, whatever the theme: the
  // colour last told (once the theme store has run, before the cover lifts) is the theme's own
  // surface, and a seeded theme's is told at once.
  it('tells the window the surface colour of every theme in either mode', async () => {
    for (const theme of THEMES) {
      const told = [];
      const onRequest = (event) => {
        const request = JSON.parse(event.detail);
        if (request.handler === 'tolvaShell' && request.message.op === 'background')
          told.push(request.message.color);
      };
      document.addEventListener('tolva:request', onRequest);
      try {
        prepaint({ theme: theme.mode, [`tv-theme-${theme.mode}`]: theme.id });
        if (SEEDED.includes(theme)) expect(told[0], theme.id).toBe(theme.colors.panel);
        applyTheme(resolveTheme(theme.mode, theme.id));
        await new Promise((r) => setTimeout(r, 0));
        expect(told.at(-1), theme.id).toBe(theme.colors.panel);
      } finally {
        document.removeEventListener('tolva:request', onRequest);
      }
    }
  });
});
