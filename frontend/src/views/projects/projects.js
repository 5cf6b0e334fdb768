// Projects as the projects view and the cockpit's project choice group them: one group per path,
// the known paths first in their order, then the paths of rows not seen yet.

import { isLive } from '../../lib/counts.js';
import { lastComponent } from '../../lib/paths.js';

export function groupProjects(rows, knownPaths) {
  const groups = new Map();
  const add = (path) => {
    if (!path || groups.has(path)) return;
    groups.set(path, {
      path,
      name: lastComponent(path),
      rows: [],
      active: 0,
      needsDecision: 0,
      added: 0,
      removed: 0,
      updatedAt: null,
    });
  };
  for (const path of knownPaths ?? []) add(path);
  for (const row of rows ?? []) add(row.repo_path);
  for (const row of rows ?? []) {
    const group = row.repo_path ? groups.get(row.repo_path) : null;
    if (!group) continue;
    group.rows.push(row);
    if (row.repo) group.name = row.repo;
    if (isLive(row)) group.active += 1;
    group.needsDecision += row.needs_decision ?? 0;
    group.added += row.added ?? 0;
    group.removed += row.removed ?? 0;
    // RFC 3339 texts of one writer compare as text.
    if (row.updated_at && (group.updatedAt === null || row.updated_at > group.updatedAt)) {
      group.updatedAt = row.updated_at;
    }
  }
  return [...groups.values()];
}

// Newest first, groups without a time last.
const byUpdated = (a, b) => {
  if (a.updatedAt === b.updatedAt) return 0;
  if (a.updatedAt === null) return 1;
  if (b.updatedAt === null) return -1;
  return a.updatedAt < b.updatedAt ? 1 : -1;
};

export const SORTS = [
  { id: 'changed', key: 'projects.sortChanged' },
  { id: 'session', key: 'projects.sortSessions' },
  { id: 'active', key: 'projects.sortActive' },
  { id: 'visited', key: 'projects.sortVisited' },
];

export function sortProjects(groups, sort, locale) {
  const list = [...groups];
  const sessions = (a, b) => b.rows.length - a.rows.length;
  const compare =
    {
      changed: byUpdated,
      session: sessions,
      active: (a, b) => b.needsDecision - a.needsDecision || b.active - a.active || byUpdated(a, b),
      visited: (a, b) => sessions(a, b) || a.name.localeCompare(b.name, locale),
    }[sort] ?? byUpdated;
  return list.sort(compare);
}

// Age of a project's last change; `justNow` is the text for under a minute.
export function projectAge(updatedAt, justNow, now = Date.now()) {
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  if (Number.isNaN(at)) return '—';
  const seconds = Math.max(0, (now - at) / 1000);
  if (seconds < 60) return justNow;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}
