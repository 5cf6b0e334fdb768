// What the cockpit derives from the fleet snapshot's rows: the project scope, the sidebar's
// filter and state groups, short branch names, and the choices that follow a selection.

import { lastComponent } from '../../lib/paths.js';
import { SESSION_STATES, sessionState } from '../../lib/sessionStates.js';

// The sidebar's groups in their order, each with the states the session table files in it; the
// last also takes every state the table does not name.
const GROUP_KEYS = [
  ['needs', 'sidebar.groupNeedsYou'],
  ['stopped', 'sidebar.groupStopped'],
  ['running', 'sidebar.groupRunning'],
  ['settled', 'sidebar.groupSettled'],
];
export const GROUPS = GROUP_KEYS.map(([id, key]) => ({
  id,
  key,
  states: SESSION_STATES.filter((s) => s.group === id).map((s) => s.name),
}));

export function groupOf(state) {
  const id = sessionState(state).group;
  return GROUPS.find((g) => g.id === id);
}

// The non-empty groups in order, each with its rows in snapshot order.
export function groupRows(rows) {
  const byGroup = new Map(GROUPS.map((g) => [g.id, []]));
  for (const row of rows) byGroup.get(groupOf(row.state).id).push(row);
  return GROUPS.filter((g) => byGroup.get(g.id).length > 0).map((g) => ({
    ...g,
    rows: byGroup.get(g.id),
  }));
}

// Scoped to a project: its rows and the rows bound to no project. Without a current project
// there is nothing to scope by, so every row shows.
export function scopeRows(rows, scoped, currentProject) {
  if (!scoped || !currentProject) return rows;
  return rows.filter((r) => !r.repo_path || r.repo_path === currentProject);
}

// Rows whose title, repo or branch contains the trimmed query, ignoring case.
export function filterRows(rows, query) {
  const q = String(query ?? '')
    .trim()
    .toLowerCase();
  if (!q) return rows;
  return rows.filter((r) =>
    [r.title, r.repo, r.branch].some((v) => typeof v === 'string' && v.toLowerCase().includes(q)),
  );
}

const UNNAMED_BRANCH = /^tolva\/session-[0-9a-fA-F-]{8,}$/;

// A session's own branch is named by its UUID; only the first 8 characters tell sessions apart.
export function isUnnamedBranch(branch) {
  return typeof branch === 'string' && UNNAMED_BRANCH.test(branch);
}

export function shortBranch(branch) {
  if (!isUnnamedBranch(branch)) return branch ?? '';
  const id = branch.slice('tolva/session-'.length);
  return `tolva/session-${id.slice(0, 8)}…`;
}

export function changedLines(row) {
  return (row?.added ?? 0) + (row?.removed ?? 0);
}

export function hasChanges(row) {
  return changedLines(row) > 0;
}

// The header's title for a session shown from its fleet row and, once it answered, its record:
// the record's where the row has none or the record is the newer of the two (a snapshot taken
// before the session was retitled), else the row's.
export function headerTitle(row, record) {
  if (!record?.title) return row?.title || null;
  if (!row?.title) return record.title;
  return Date.parse(record.updated_at) > Date.parse(row.updated_at) ? record.title : row.title;
}

// Whom to select when the visible rows change, or null to keep the selection as it is.
export function autoPick(visibleRows, selectedId, lastStoredId) {
  if (visibleRows.length === 0) return null;
  if (selectedId && visibleRows.some((r) => r.session_id === selectedId)) return null;
  const stored = lastStoredId && visibleRows.find((r) => r.session_id === lastStoredId);
  const pick = stored ?? visibleRows.find((r) => r.branch) ?? visibleRows[0];
  return pick.session_id === selectedId ? null : pick.session_id;
}

// Whom to select after deleting a session: the first other row of the snapshot, else the first
// other session of the session list, else nobody.
export function nextAfterDelete(rows, sessions, deletedId) {
  const row = rows.find((r) => r.session_id !== deletedId);
  if (row) return row.session_id;
  const session = sessions.find((s) => s.session_id !== deletedId);
  return session ? session.session_id : null;
}

// The side panel for a newly selected session: open when it has something to review.
// undefined keeps the panel as it is (no snapshot yet to judge by).
export function panelFor(row, haveSnapshot) {
  if (!row) return haveSnapshot ? null : undefined;
  return hasChanges(row) || (row.needs_decision ?? 0) > 0 ? 'review' : null;
}

// One option per project: the known paths in their order, then the paths of rows not seen yet,
// named by a row's repo when one has it, else by the path's last component.
export function projectOptions(rows, knownProjects) {
  const order = [];
  const names = new Map();
  const add = (path) => {
    if (!path || names.has(path)) return;
    order.push(path);
    names.set(path, lastComponent(path));
  };
  for (const path of knownProjects ?? []) add(path);
  for (const row of rows) add(row.repo_path);
  for (const row of rows) if (row.repo_path && row.repo) names.set(row.repo_path, row.repo);
  return order.map((path) => ({ path, name: names.get(path) }));
}
