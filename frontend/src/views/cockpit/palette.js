// The command palette's table, its matching and the order in which it lists what matched.

// True when the query's characters occur in the text in order, ignoring case.
export function matches(query, text) {
  const q = Array.from(String(query ?? '').toLowerCase());
  if (q.length === 0) return true;
  let i = 0;
  for (const ch of String(text ?? '').toLowerCase()) {
    if (ch === q[i] && ++i === q.length) return true;
  }
  return false;
}

const NAV = 'palette.groupNav';
const SETTINGS = 'palette.groupSettings';
export const ACTIONS = 'palette.groupActions';
export const SESSIONS = 'palette.groupSessions';

// The palette's commands in their listed order. `key` names the shortcut shown as the hint.
export const COMMANDS = [
  { id: 'new', label: 'sidebar.newSession', key: 'newSession', group: ACTIONS },
  { id: 'fleet', label: 'fleet.open', key: 'fleet', group: NAV },
  { id: 'projects', label: 'nav.projects', key: 'projects', group: NAV },
  { id: 'decisions', label: 'tab.decisions', group: NAV },
  { id: 'terminal', label: 'tab.terminal', group: NAV },
  { id: 'review', label: 'tab.review', key: 'togglePanel', group: NAV },
  { id: 'settings', label: 'header.settings', key: 'openSettings', group: SETTINGS },
  {
    id: 'set-density',
    label: 'settings.density',
    group: SETTINGS,
    keywords: ['spacing', 'compact', 'comfortable', 'padding', 'layout', 'zoom', 'size'],
  },
  {
    id: 'set-diff-font',
    label: 'settings.diffFont',
    group: SETTINGS,
    keywords: ['font', 'type', 'text size', 'diff', 'review', 'bigger', 'smaller'],
  },
  {
    id: 'set-theme',
    label: 'settings.theme',
    group: SETTINGS,
    keywords: ['dark', 'light', 'appearance', 'colour', 'color'],
  },
  {
    id: 'set-language',
    label: 'settings.language',
    group: SETTINGS,
    keywords: ['locale', 'english', 'japanese', 'vietnamese', 'korean', 'chinese'],
  },
  {
    id: 'set-model',
    label: 'settings.model',
    group: SETTINGS,
    keywords: ['reviewer', 'engine', 'claude', 'opus', 'sonnet', 'converge'],
  },
  {
    id: 'set-profile',
    label: 'settings.claudeProfile',
    group: SETTINGS,
    keywords: ['auth', 'login', 'identity', 'config dir', 'account'],
  },
  { id: 'shortcuts', label: 'shortcuts.title', key: 'showShortcuts', group: SETTINGS },
  { id: 'merge-converged', label: 'cmd.mergeConverged' },
  { id: 'clean-worktrees', label: 'cmd.cleanWorktrees' },
  { id: 'clean-agents', label: 'cmd.cleanAgents' },
  { id: 'prune-sessions', label: 'cmd.pruneSessions' },
  { id: 'merge', label: 'worktree.merge' },
  { id: 'discard', label: 'worktree.discard' },
];

// The palette's lines for a query: matching sessions (every snapshot row, scoped or not) and
// matching commands, sessions first when there is a query and last when there is none. Each
// line carries the group its heading shows; `heading` marks the first line of a run.
export function paletteItems(query, rows, t) {
  const commands = COMMANDS.filter((c) => matches(query, [t(c.label), ...(c.keywords ?? [])].join(' '))).map(
    (c) => ({ kind: 'command', id: c.id, command: c, group: c.group ?? ACTIONS }),
  );
  const sessions = rows
    .filter((r) => matches(query, [r.title, r.repo ?? '', r.branch ?? ''].join(' ')))
    .map((r) => ({ kind: 'session', id: r.session_id, row: r, group: SESSIONS }));
  const items = String(query ?? '') ? [...sessions, ...commands] : [...commands, ...sessions];
  return items.map((item, i) => ({ ...item, heading: i === 0 || items[i - 1].group !== item.group }));
}
