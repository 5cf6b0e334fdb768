import { describe, expect, it } from 'vitest';
import { groupProjects, projectAge, sortProjects } from './projects.js';

const row = (id, repo_path, extra = {}) => ({
  session_id: id,
  title: id,
  repo: repo_path ? repo_path.split('/').pop() : null,
  repo_path,
  added: 0,
  removed: 0,
  needs_decision: 0,
  state: 'idle',
  live_state: null,
  updated_at: null,
  ...extra,
});

describe('groupProjects', () => {
  it('known paths first in their order, then new paths of rows; rows without a path in none', () => {
    const rows = [
      row('1', '/w/zeta', { updated_at: '2026-12-01T00:00:00Z', added: 3, removed: 1 }),
      row('2', '/w/alpha', { state: 'running', needs_decision: 2 }),
      row('3', null),
      row('4', '/w/zeta', { live_state: 'waiting', updated_at: '2026-12-03T00:00:00Z', added: 2 }),
    ];
    const groups = groupProjects(rows, ['/w/alpha', '/w/empty\\win']);
    expect(groups.map((g) => g.path)).toEqual(['/w/alpha', '/w/empty\\win', '/w/zeta']);
    expect(groups[1]).toMatchObject({ name: 'win', rows: [], updatedAt: null, active: 0 });
    expect(groups[2]).toMatchObject({
      name: 'zeta',
      active: 1,
      added: 5,
      removed: 1,
      updatedAt: '2026-12-03T00:00:00Z',
    });
    expect(groups[0]).toMatchObject({ active: 1, needsDecision: 2 });
  });

  it('a row repo names its group', () => {
    const groups = groupProjects([row('1', '/w/x', { repo: 'shown' })], []);
    expect(groups[0].name).toBe('shown');
  });
});

describe('sortProjects', () => {
  const g = (name, sessions, extra = {}) => ({
    name,
    path: `/w/${name}`,
    rows: Array.from({ length: sessions }),
    active: 0,
    needsDecision: 0,
    updatedAt: null,
    ...extra,
  });
  const groups = [
    g('b', 2, { updatedAt: '2026-12-02T00:00:00Z' }),
    g('a', 2, { active: 1, updatedAt: '2026-12-01T00:00:00Z' }),
    g('c', 0),
    g('d', 3, { needsDecision: 1, updatedAt: '2026-12-03T00:00:00Z' }),
  ];
  it.each([
    ['changed', ['d', 'b', 'a', 'c']],
    ['session', ['d', 'b', 'a', 'c']],
    ['active', ['d', 'a', 'b', 'c']],
    ['visited', ['d', 'a', 'b', 'c']],
  ])('%s', (sort, names) => {
    expect(sortProjects(groups, sort, 'en').map((x) => x.name)).toEqual(names);
  });
});

describe('projectAge', () => {
  const now = Date.parse('2026-12-16T12:00:00Z');
  it.each([
    [null, '—'],
    ['2026-12-16T11:59:30Z', 'just now'],
    ['2026-12-16T11:58:59Z', '1m'],
    ['2026-12-16T10:00:00Z', '2h'],
    ['2026-12-13T11:00:00Z', '3d'],
  ])('%s -> %s', (at, text) => expect(projectAge(at, 'just now', now)).toBe(text));
});
