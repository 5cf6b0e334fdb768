// The 22 colour themes, their roles, and the CSS variables derived from the active one.

export const ROLES = [
  'bg',
  'panel',
  'panel2',
  'panel3',
  'line',
  'line2',
  'fg',
  'fg2',
  'fg3',
  'accent',
  'conv',
  'need',
  'run',
  'trip',
  'cap',
  'vrf',
  'stall',
];

// The swatches a theme card shows, in order.
export const SWATCHES = ['accent', 'conv', 'need', 'trip', 'cap'];

function theme(id, label, mode, colours) {
  const c = colours.split(/\s+/).filter(Boolean);
  if (c.length !== ROLES.length) throw new Error(`theme ${id}: ${c.length} colours`);
  return { id, label, mode, colors: Object.fromEntries(ROLES.map((r, i) => [r, c[i]])) };
}

// Order is the order of the cards in the settings dialog. Colours in ROLES order:
//               bg      panel   panel2  panel3  line    line2   fg      fg2     fg3
//               accent  conv    need    run     trip    cap     vrf     stall
export const THEMES = [
  theme(
    'tolva-ink',
    'Tolva Ink',
    'dark',
    `
    #16191f #1c2128 #22272e #2a313a #2d333b #3b444f #e7e1d5 #b6bcc4 #768390
    #dea584 #8fbc8f #d9c05a #8fb8d9 #d98276 #b39ddb #cf9bb5 #768390`,
  ),
  theme(
    'tokyo-night-storm',
    'Tokyo Night Storm',
    'dark',
    `
    #1a1b26 #1f2335 #24283b #292e42 #2f334d #3b4261 #c0caf5 #a9b1d6 #737aa2
    #7aa2f7 #9ece6a #e0af68 #7dcfff #f7768e #bb9af7 #ff9e64 #565f89`,
  ),
  theme(
    'catppuccin-mocha',
    'Catppuccin Mocha',
    'dark',
    `
    #11111b #181825 #1e1e2e #313244 #313244 #45475a #cdd6f4 #bac2de #7f849c
    #cba6f7 #a6e3a1 #f9e2af #89b4fa #f38ba8 #fab387 #f5c2e7 #7f849c`,
  ),
  theme(
    'gruvbox-dark',
    'Gruvbox Dark',
    'dark',
    `
    #1d2021 #282828 #32302f #3c3836 #3c3836 #504945 #ebdbb2 #d5c4a1 #928374
    #fe8019 #b8bb26 #fabd2f #83a598 #fb4934 #d3869b #8ec07c #928374`,
  ),
  theme(
    'nord',
    'Nord',
    'dark',
    `
    #2e3440 #3b4252 #434c5e #4c566a #434c5e #4c566a #eceff4 #d8dee9 #7b88a1
    #88c0d0 #a3be8c #ebcb8b #81a1c1 #bf616a #b48ead #d08770 #7b88a1`,
  ),
  theme(
    'dracula',
    'Dracula',
    'dark',
    `
    #21222c #282a36 #303341 #44475a #343746 #44475a #f8f8f2 #e2e2dc #6272a4
    #bd93f9 #50fa7b #f1fa8c #8be9fd #ff5555 #ffb86c #ff79c6 #6272a4`,
  ),
  theme(
    'everforest-dark',
    'Everforest Dark',
    'dark',
    `
    #272e33 #2e383c #374145 #414b50 #414b50 #4f5b58 #d3c6aa #9da9a0 #7a8478
    #a7c080 #83c092 #dbbc7f #7fbbb3 #e67e80 #d699b6 #e69875 #7a8478`,
  ),
  theme(
    'rose-pine',
    'Rosé Pine',
    'dark',
    `
    #191724 #1f1d2e #26233a #2a273f #26233a #403d52 #e0def4 #908caa #6e6a86
    #c4a7e7 #9ccfd8 #f6c177 #3e8fb0 #eb6f92 #ebbcba #ea9a97 #6e6a86`,
  ),
  theme(
    'catppuccin-latte',
    'Catppuccin Latte',
    'light',
    `
    #dce0e8 #eff1f5 #e6e9ef #ccd0da #ccd0da #bcc0cc #4c4f69 #5c5f77 #8c8fa1
    #8839ef #40a02b #df8e1d #1e66f5 #d20f39 #fe640b #ea76cb #8c8fa1`,
  ),
  theme(
    'gruvbox-light',
    'Gruvbox Light',
    'light',
    `
    #f9f5d7 #fbf1c7 #f2e5bc #ebdbb2 #ebdbb2 #d5c4a1 #3c3836 #504945 #928374
    #af3a03 #79740e #b57614 #076678 #9d0006 #8f3f71 #427b58 #928374`,
  ),
  theme(
    'solarized-light',
    'Solarized Light',
    'light',
    `
    #eee8d5 #fdf6e3 #f5efdc #e4ddc8 #ddd6c1 #c5bfa9 #073642 #586e75 #839496
    #268bd2 #859900 #b58900 #2aa198 #dc322f #6c71c4 #d33682 #839496`,
  ),
  theme(
    'tolva-paper',
    'Tolva Paper',
    'light',
    `
    #ddd6c8 #e7e1d5 #ded7c9 #d3cbba #cdc4b1 #b3a894 #26231f #4a453d #6f675c
    #9c5844 #3f6b46 #7d6a0f #2f5d86 #a33328 #5f4a94 #8c3f6b #6f675c`,
  ),
  theme(
    'everforest-light',
    'Everforest Light',
    'light',
    `
    #efebd4 #fdf6e3 #f4f0d9 #e6e2cc #e0dcc7 #bdc3af #5c6a72 #708089 #939f91
    #8da101 #35a77c #dfa000 #3a94c5 #f85552 #df69ba #f57d26 #939f91`,
  ),
  theme(
    'rose-pine-dawn',
    'Rosé Pine Dawn',
    'light',
    `
    #f2e9e1 #faf4ed #fffaf3 #f4ede8 #dfdad9 #cecacd #575279 #797593 #9893a5
    #907aa9 #56949f #ea9d34 #286983 #b4637a #d7827e #c26d85 #9893a5`,
  ),
  theme(
    'tokyo-night-day',
    'Tokyo Night Day',
    'light',
    `
    #d0d5e3 #e1e2e7 #d6d8df #c4c8da #c4c8da #a8aecb #3760bf #6172b0 #8990b3
    #2e7de9 #587539 #8c6c3e #007197 #f52a65 #9854f1 #b15c00 #8990b3`,
  ),
  theme(
    'one-light',
    'One Light',
    'light',
    `
    #eaeaeb #fafafa #f0f0f1 #e5e5e6 #dbdbdc #c8c8c9 #383a42 #696c77 #a0a1a7
    #4078f2 #50a14f #c18401 #0184bc #e45649 #a626a4 #986801 #a0a1a7`,
  ),
  theme(
    'ayu-light',
    'Ayu Light',
    'light',
    `
    #f0f0f0 #fcfcfc #f3f4f5 #e7e8e9 #e1e2e3 #cfd1d2 #5c6166 #787b80 #8a9199
    #e07c1f #86b300 #f2ae49 #399ee6 #f07171 #a37acc #4cbf99 #8a9199`,
  ),
  theme(
    'dracula-alucard',
    'Dracula Alucard',
    'light',
    `
    #f5f0dc #fffbeb #f7f3e1 #ede8d2 #e3ddc5 #cfc9b0 #1f1f1f #47454f #635d97
    #644ac9 #14710a #846e15 #036a96 #cb3a2a #a34d14 #a3144d #635d97`,
  ),
  theme(
    'kanagawa',
    'Kanagawa',
    'dark',
    `
    #1f1f28 #2a2a37 #363646 #43434f #363646 #54546d #dcd7ba #c8c093 #727169
    #7e9cd8 #98bb6c #e6c384 #7fb4ca #e46876 #957fb8 #d27e99 #727169`,
  ),
  theme(
    'ayu-mirage',
    'Ayu Mirage',
    'dark',
    `
    #1f2430 #242936 #2a303d #323a4c #2d3544 #3d4555 #cccac2 #b3b1ad #707a8c
    #ffcc66 #87d96c #ffd173 #73d0ff #f28779 #dfbfff #f29e74 #707a8c`,
  ),
  theme(
    'solarized-dark',
    'Solarized Dark',
    'dark',
    `
    #002b36 #073642 #0d3d4a #124653 #0e3f4c #2a5560 #eee8d5 #93a1a1 #657b83
    #268bd2 #859900 #b58900 #2aa198 #dc322f #6c71c4 #d33682 #657b83`,
  ),
  theme(
    'one-dark',
    'One Dark',
    'dark',
    `
    #21252b #282c34 #2c313a #333842 #3a3f4b #4b5263 #d7dae0 #abb2bf #5c6370
    #61afef #98c379 #e5c07b #56b6c2 #e06c75 #c678dd #d19a66 #5c6370`,
  ),
];

export const DEFAULT_THEME = { dark: 'tolva-ink', light: 'tolva-paper' };

// The themes the entry document seeds before the first paint (their bg and panel only).
export const SEEDED = THEMES.slice(0, 12);

export function themeById(id) {
  return THEMES.find((t) => t.id === id);
}

// The theme in use for a mode: the stored id when it names any theme (its own mode then decides
// light or dark), else the mode's default, else the first theme.
export function resolveTheme(mode, storedId) {
  return themeById(storedId) ?? themeById(DEFAULT_THEME[mode]) ?? THEMES[0];
}

// "#rrggbb" (any case) as "rgba(r, g, b, a)"; anything else is "transparent".
export function rgba(hex, alpha) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(hex));
  if (!m) return 'transparent';
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  // Rounded so products such as 0.15 × 0.85 read 0.1275, not 0.12749999999999997.
  const a = Math.round(alpha * 1e6) / 1e6;
  return `rgba(${r}, ${g}, ${b}, ${a})`;
}

const STATUS_ROLES = ['conv', 'need', 'run', 'trip', 'cap', 'vrf', 'stall'];

// Every CSS variable the active theme sets on the root element, name -> value.
export function themeVariables(theme) {
  const c = theme.colors;
  const dark = theme.mode === 'dark';
  const tint = dark ? 0.15 : 0.13;
  const vars = {};
  for (const role of ['bg', 'panel', 'panel2', 'panel3', 'line', 'line2', 'fg', 'fg2', 'fg3', 'accent'])
    vars[`--tv-${role}`] = c[role];
  vars['--tv-sel'] = rgba(c.accent, dark ? 0.12 : 0.1);
  vars['--tv-shadow'] = dark ? '0 18px 48px rgba(0, 0, 0, 0.55)' : '0 18px 48px rgba(16, 24, 40, 0.18)';
  for (const role of STATUS_ROLES) {
    vars[`--tv-${role}`] = c[role];
    vars[`--tv-${role}-bg`] = rgba(c[role], tint);
  }
  vars['--tv-canc'] = c.stall;
  vars['--tv-canc-bg'] = rgba(c.stall, tint * 0.85);
  vars['--tv-add'] = c.conv;
  vars['--tv-del'] = c.trip;
  return vars;
}

// Applies a theme to a document's root: the `dark` class by the theme's own mode, then every
// variable.
export function applyTheme(theme, root = document.documentElement) {
  root.classList.toggle('dark', theme.mode === 'dark');
  for (const [name, value] of Object.entries(themeVariables(theme))) root.style.setProperty(name, value);
}
