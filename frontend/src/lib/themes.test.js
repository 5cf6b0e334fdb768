import { describe, expect, it } from 'vitest';
import { ROLES, THEMES, applyTheme, resolveTheme, rgba, themeById, themeVariables } from './themes.js';

describe('themes', () => {
  it('each theme has its id, label, mode, bg, panel and accent, and all roles as #rrggbb', () => {
    const table = [
      ['tolva-ink', 'Tolva Ink', 'dark', '#16191f', '#1c2128', '#dea584'],
      ['tokyo-night-storm', 'Tokyo Night Storm', 'dark', '#1a1b26', '#1f2335', '#7aa2f7'],
      ['catppuccin-mocha', 'Catppuccin Mocha', 'dark', '#11111b', '#181825', '#cba6f7'],
      ['gruvbox-dark', 'Gruvbox Dark', 'dark', '#1d2021', '#282828', '#fe8019'],
      ['nord', 'Nord', 'dark', '#2e3440', '#3b4252', '#88c0d0'],
      ['dracula', 'Dracula', 'dark', '#21222c', '#282a36', '#bd93f9'],
      ['everforest-dark', 'Everforest Dark', 'dark', '#272e33', '#2e383c', '#a7c080'],
      ['rose-pine', 'Rosé Pine', 'dark', '#191724', '#1f1d2e', '#c4a7e7'],
      ['catppuccin-latte', 'Catppuccin Latte', 'light', '#dce0e8', '#eff1f5', '#8839ef'],
      ['gruvbox-light', 'Gruvbox Light', 'light', '#f9f5d7', '#fbf1c7', '#af3a03'],
      ['solarized-light', 'Solarized Light', 'light', '#eee8d5', '#fdf6e3', '#268bd2'],
      ['tolva-paper', 'Tolva Paper', 'light', '#ddd6c8', '#e7e1d5', '#9c5844'],
      ['everforest-light', 'Everforest Light', 'light', '#efebd4', '#fdf6e3', '#8da101'],
      ['rose-pine-dawn', 'Rosé Pine Dawn', 'light', '#f2e9e1', '#faf4ed', '#907aa9'],
      ['tokyo-night-day', 'Tokyo Night Day', 'light', '#d0d5e3', '#e1e2e7', '#2e7de9'],
      ['one-light', 'One Light', 'light', '#eaeaeb', '#fafafa', '#4078f2'],
      ['ayu-light', 'Ayu Light', 'light', '#f0f0f0', '#fcfcfc', '#e07c1f'],
      ['dracula-alucard', 'Dracula Alucard', 'light', '#f5f0dc', '#fffbeb', '#644ac9'],
      ['kanagawa', 'Kanagawa', 'dark', '#1f1f28', '#2a2a37', '#7e9cd8'],
      ['ayu-mirage', 'Ayu Mirage', 'dark', '#1f2430', '#242936', '#ffcc66'],
      ['solarized-dark', 'Solarized Dark', 'dark', '#002b36', '#073642', '#268bd2'],
      ['one-dark', 'One Dark', 'dark', '#21252b', '#282c34', '#61afef'],
    ];
    expect(THEMES.map((t) => [t.id, t.label, t.mode, t.colors.bg, t.colors.panel, t.colors.accent])).toEqual(
      table,
    );
    for (const t of THEMES) {
      expect(Object.keys(t.colors), t.id).toEqual(ROLES);
      for (const role of ROLES) expect(t.colors[role], `${t.id} ${role}`).toMatch(/^#[0-9a-f]{6}$/);
    }
  });

  it('the two defaults carry their full palettes', () => {
    const ink =
      'bg #16191f panel #1c2128 panel2 #22272e panel3 #2a313a line #2d333b line2 #3b444f fg #e7e1d5 fg2 #b6bcc4 fg3 #768390 accent #dea584 conv #8fbc8f need #d9c05a run #8fb8d9 trip #d98276 cap #b39ddb vrf #cf9bb5 stall #768390';
    const paper =
      'bg #ddd6c8 panel #e7e1d5 panel2 #ded7c9 panel3 #d3cbba line #cdc4b1 line2 #b3a894 fg #26231f fg2 #4a453d fg3 #6f675c accent #9c5844 conv #3f6b46 need #7d6a0f run #2f5d86 trip #a33328 cap #5f4a94 vrf #8c3f6b stall #6f675c';
    const flat = (t) => Object.entries(t.colors).flat().join(' ');
    expect(flat(themeById('tolva-ink'))).toBe(ink);
    expect(flat(themeById('tolva-paper'))).toBe(paper);
  });

  it.each([
    ['dark', 'nord', 'nord'],
    ['dark', 'solarized-light', 'solarized-light'], // a light id stored for dark still applies
    ['dark', 'no-such-theme', 'tolva-ink'],
    ['light', null, 'tolva-paper'],
    ['light', '', 'tolva-paper'],
  ])('in %s mode the stored %j resolves to %s', (mode, stored, id) => {
    expect(resolveTheme(mode, stored).id).toBe(id);
  });
});

describe('rgba', () => {
  it.each([
    ['#dea584', 0.12, 'rgba(222, 165, 132, 0.12)'],
    ['#DEA584', 0.1, 'rgba(222, 165, 132, 0.1)'],
    ['#768390', 0.15 * 0.85, 'rgba(118, 131, 144, 0.1275)'],
    ['#000000', 1, 'rgba(0, 0, 0, 1)'],
    ['#abc', 0.5, 'transparent'],
    ['red', 0.5, 'transparent'],
    ['#gg0000', 0.5, 'transparent'],
    [undefined, 0.5, 'transparent'],
  ])('%s at %s', (hex, alpha, out) => {
    expect(rgba(hex, alpha)).toBe(out);
  });
});

describe('themeVariables', () => {
  it('tolva-ink (dark) gives every variable with the dark tints', () => {
    expect(themeVariables(themeById('tolva-ink'))).toEqual({
      '--tv-bg': '#16191f',
      '--tv-panel': '#1c2128',
      '--tv-panel2': '#22272e',
      '--tv-panel3': '#2a313a',
      '--tv-line': '#2d333b',
      '--tv-line2': '#3b444f',
      '--tv-fg': '#e7e1d5',
      '--tv-fg2': '#b6bcc4',
      '--tv-fg3': '#768390',
      '--tv-accent': '#dea584',
      '--tv-sel': 'rgba(222, 165, 132, 0.12)',
      '--tv-shadow': '0 18px 48px rgba(0, 0, 0, 0.55)',
      '--tv-conv': '#8fbc8f',
      '--tv-conv-bg': 'rgba(143, 188, 143, 0.15)',
      '--tv-need': '#d9c05a',
      '--tv-need-bg': 'rgba(217, 192, 90, 0.15)',
      '--tv-run': '#8fb8d9',
      '--tv-run-bg': 'rgba(143, 184, 217, 0.15)',
      '--tv-trip': '#d98276',
      '--tv-trip-bg': 'rgba(217, 130, 118, 0.15)',
      '--tv-cap': '#b39ddb',
      '--tv-cap-bg': 'rgba(179, 157, 219, 0.15)',
      '--tv-vrf': '#cf9bb5',
      '--tv-vrf-bg': 'rgba(207, 155, 181, 0.15)',
      '--tv-stall': '#768390',
      '--tv-stall-bg': 'rgba(118, 131, 144, 0.15)',
      '--tv-canc': '#768390',
      '--tv-canc-bg': 'rgba(118, 131, 144, 0.1275)',
      '--tv-add': '#8fbc8f',
      '--tv-del': '#d98276',
    });
  });

  it('tolva-paper (light) uses the light tints and shadow', () => {
    const v = themeVariables(themeById('tolva-paper'));
    expect(v['--tv-sel']).toBe('rgba(156, 88, 68, 0.1)');
    expect(v['--tv-shadow']).toBe('0 18px 48px rgba(16, 24, 40, 0.18)');
    expect(v['--tv-trip-bg']).toBe('rgba(163, 51, 40, 0.13)');
    expect(v['--tv-canc-bg']).toBe('rgba(111, 103, 92, 0.1105)');
    expect(v['--tv-del']).toBe('#a33328');
  });

  it('applyTheme sets the dark class by the theme and every variable on the root', () => {
    const root = document.createElement('div');
    root.classList.add('dark');
    applyTheme(themeById('one-light'), root);
    expect(root.classList.contains('dark')).toBe(false);
    expect(root.style.getPropertyValue('--tv-bg')).toBe('#eaeaeb');
    applyTheme(themeById('nord'), root);
    expect(root.classList.contains('dark')).toBe(true);
    expect(root.style.getPropertyValue('--tv-bg')).toBe('#2e3440');
    expect(root.style.getPropertyValue('--tv-accent')).toBe('#88c0d0');
  });
});
