import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

// The stores read local storage when their module loads; each case loads a fresh copy over the
// storage it sets up.
async function freshStores(stored = {}, { prefersDark = false } = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  document.documentElement.removeAttribute('style');
  document.documentElement.className = 'dark';
  const listeners = [];
  window.matchMedia = (query) => ({
    matches: query === '(prefers-color-scheme: dark)' && prefersDark,
    addEventListener: (_, fn) => listeners.push(fn),
    removeEventListener: () => {},
  });
  vi.resetModules();
  const stores = await import('./stores.js');
  return { ...stores, flipSystem: (dark) => listeners.forEach((fn) => fn({ matches: dark })) };
}

afterEach(() => {
  delete window.matchMedia;
});

describe('preference stores', () => {
  it.each([
    ['2', 1],
    ['abc', 1],
    ['1.2', 1.2],
  ])('a stored density of %j shows %s', async (raw, value) => {
    const { density } = await freshStores({ 'tv-density': raw });
    expect(get(density)).toBe(value);
  });

  it('setting density clamps, stores text and sets the variable; reset restores 1', async () => {
    const { density, diffFontSize } = await freshStores();
    density.set(1.2);
    expect(localStorage.getItem('tv-density')).toBe('1.2');
    expect(document.documentElement.style.getPropertyValue('--tv-density')).toBe('1.2');
    density.set(3);
    expect(get(density)).toBe(1);
    expect(localStorage.getItem('tv-density')).toBe('1');
    density.set(1.3);
    density.reset();
    expect(get(density)).toBe(1);
    diffFontSize.set(14);
    expect(document.documentElement.style.getPropertyValue('--tv-diff-font')).toBe('14px');
    expect(localStorage.getItem('tv-diff-font')).toBe('14');
  });

  it('language is stored and t follows it', async () => {
    const { language, t } = await freshStores({ language: 'ko' });
    expect(get(t)('nav.fleet')).toBe('플릿');
    language.set('ja');
    expect(localStorage.getItem('language')).toBe('ja');
    expect(get(t)('nav.fleet')).toBe('フリート');
    expect(get(t)('diff.fixAll', { n: 3 })).toBe('3 件すべて修正');
    expect(get(t)('no.such')).toBe('no.such');
  });

  it('t shows Mac shortcut glyphs in the Ctrl form off the Mac, leaving values alone', async () => {
    const { t } = await freshStores();
    expect(get(t)('settings.agentCommandDesc')).toContain('override it at Ctrl+N.');
    expect(get(t)('settings.agentCommandFor', { p: '⌘N' })).toBe('For ⌘N');
  });

  it('mode resolves through the system preference and follows its changes', async () => {
    const { mode, resolvedMode, flipSystem } = await freshStores({ theme: 'bogus' }, { prefersDark: true });
    expect(get(mode)).toBe('system');
    const seen = [];
    const stop = resolvedMode.subscribe((m) => seen.push(m));
    flipSystem(false);
    mode.set('dark');
    stop();
    expect(seen).toEqual(['dark', 'light', 'dark']);
    expect(localStorage.getItem('theme')).toBe('dark');
  });

  it('a theme is chosen for the resolved mode only; switching mode keeps the other choice', async () => {
    const { mode, activeTheme, chooseTheme } = await freshStores({ theme: 'dark' });
    expect(get(activeTheme).id).toBe('tolva-ink');
    chooseTheme('nord');
    expect(localStorage.getItem('tv-theme-dark')).toBe('nord');
    expect(localStorage.getItem('tv-theme-light')).toBeNull();
    mode.set('light');
    expect(get(activeTheme).id).toBe('tolva-paper');
    mode.set('dark');
    expect(get(activeTheme).id).toBe('nord');
  });

  it('the active theme paints the root: class by the theme, variables from its palette', async () => {
    const { startTheme } = await freshStores({ theme: 'dark', 'tv-theme-dark': 'solarized-light' });
    const stop = startTheme();
    const el = document.documentElement;
    expect(el.classList.contains('dark')).toBe(false);
    expect(el.style.getPropertyValue('--tv-bg')).toBe('#eee8d5');
    stop();
  });

  it('a blank terminal font stores the default stack', async () => {
    const { terminalFont } = await freshStores();
    terminalFont.set('  Hack  ');
    expect(get(terminalFont)).toBe('Hack');
    terminalFont.set('  ');
    expect(localStorage.getItem('tv-terminal-font')).toMatch(/^'IBM Plex Mono', /);
  });

  it('local storage that throws leaves the defaults', async () => {
    const spy = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    try {
      vi.resetModules();
      const { density, language, mode } = await import('./stores.js');
      expect(get(density)).toBe(1);
      expect(get(language)).toBe('en');
      expect(get(mode)).toBe('system');
      density.set(1.1);
      expect(get(density)).toBe(1.1);
    } finally {
      spy.mockRestore();
      set.mockRestore();
    }
  });
});
