// The command palette's table, its matching and the order in which it lists what matched.
import { navigate } from '../../lib/router.js';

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

// The palette's commands in their listed order. `key` names the shortcut shown as the hint;
// `run(cockpit)` does the command.
const openSettings = (c) => (c.layout.settingsOpen = true);
const setting = (id, label, keywords) => ({ id, label, group: SETTINGS, keywords, run: openSettings });
export const COMMANDS = [
  { id: 'new', label: 'sidebar.newSession', key: 'newSession', group: ACTIONS, run: (c) => c.openGoal() },
  { id: 'fleet', label: 'fleet.open', key: 'fleet', group: NAV, run: () => navigate('/fleet') },
  { id: 'projects', label: 'nav.projects', key: 'projects', group: NAV, run: () => navigate('/projects') },
  { id: 'decisions', label: 'tab.decisions', group: NAV, run: () => navigate('/fleet?view=decisions') },
  { id: 'terminal', label: 'tab.terminal', group: NAV, run: (c) => c.layout.setPanel(null) },
  { id: 'review', label: 'tab.review', key: 'togglePanel', group: NAV, run: (c) => c.layout.togglePanel() },
  { id: 'settings', label: 'header.settings', key: 'openSettings', group: SETTINGS, run: openSettings },
  setting('set-density', 'settings.density', [
    'spacing',
    'compact',
    'comfortable',
    'padding',
    'layout',
    'zoom',
    'size',
  ]),
  setting('set-diff-font', 'settings.diffFont', [
    'font',
    'type',
    'text size',
    'diff',
    'review',
    'bigger',
    'smaller',
  ]),
  setting('set-theme', 'settings.theme', ['dark', 'light', 'appearance', 'colour', 'color']),
  setting('set-language', 'settings.language', [
    'locale',
    'english',
    'japanese',
    'vietnamese',
    'korean',
    'chinese',
  ]),
  setting('set-model', 'settings.model', ['reviewer', 'engine', 'claude', 'opus', 'sonnet', 'converge']),
  setting('set-profile', 'settings.claudeProfile', ['auth', 'login', 'identity', 'config dir', 'account']),
  {
    id: 'shortcuts',
    label: 'shortcuts.title',
    key: 'showShortcuts',
    group: SETTINGS,
    run: (c) => (c.layout.shortcutsOpen = true),
  },
  { id: 'merge-converged', label: 'cmd.mergeConverged', run: (c) => c.worktree.mergeConverged() },
  { id: 'clean-worktrees', label: 'cmd.cleanWorktrees', run: (c) => c.worktree.cleanWorktrees() },
  { id: 'clean-agents', label: 'cmd.cleanAgents', run: (c) => c.worktree.cleanAgents() },
  { id: 'prune-sessions', label: 'cmd.pruneSessions', run: (c) => c.worktree.pruneSessions() },
  { id: 'merge', label: 'worktree.merge', run: (c) => c.worktree.merge() },
  { id: 'discard', label: 'worktree.discard', run: (c) => c.worktree.discard() },
];

// How well a query matches an item, best first; none when nothing does. Its own name holding
// the query as written (the whole name, then its start, then a word's start, then anywhere; a
// shorter name first), one of its other words (a command's keywords, a session's repo or branch)
// holding it, its name holding the query's letters in order, a word holding them, and last all of
// its texts together.
function rank(query, name, words) {
  const q = String(query ?? '').toLowerCase();
  const own = String(name ?? '').toLowerCase();
  const at = own.indexOf(q);
  if (at >= 0) {
    const place = own === q ? 0 : at === 0 ? 1 : /[\s\p{P}]/u.test(own[at - 1]) ? 2 : 3;
    return [0, place, own.length];
  }
  if (words.some((word) => String(word).toLowerCase().includes(q))) return [1];
  if (matches(q, own)) return [2];
  if (words.some((word) => matches(q, word))) return [3];
  if (matches(q, [own, ...words].join(' '))) return [4];
  return null;
}

function compareRanks(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d) return d;
  }
  return 0;
}

// The palette's lines for a query: matching sessions (every snapshot row, scoped or not) and
// matching commands. Without a query, every command in its listed order and then every session.
// With one, the best matches first (rank above), sessions before commands among equals, so the
// command whose own name matches is the one Enter runs. Each line carries the group its heading
// shows; `heading` marks the first line of a run.
export function paletteItems(query, rows, t) {
  const commands = COMMANDS.map((c) => ({
    kind: 'command',
    id: c.id,
    command: c,
    group: c.group ?? ACTIONS,
    rank: rank(query, t(c.label), c.keywords ?? []),
  }));
  const sessions = rows.map((r) => ({
    kind: 'session',
    id: r.session_id,
    row: r,
    group: SESSIONS,
    rank: rank(query, r.title, [r.repo ?? '', r.branch ?? '']),
  }));
  const items = String(query ?? '')
    ? [...sessions, ...commands]
        .filter((item) => item.rank !== null)
        .sort((a, b) => compareRanks(a.rank, b.rank))
    : [...commands, ...sessions];
  return items.map((item, i) => ({ ...item, heading: i === 0 || items[i - 1].group !== item.group }));
}
