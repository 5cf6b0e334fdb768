import { describe, expect, it } from 'vitest';
import {
  autoPick,
  filterRows,
  groupRows,
  headerTitle,
  nextAfterDelete,
  panelFor,
  projectOptions,
  scopeRows,
  shortBranch,
} from './rows.js';
import { barCounts } from '../../lib/counts.js';

const row = (id, extra = {}) => ({
  session_id: id,
  title: id,
  repo: null,
  repo_path: null,
  branch: null,
  added: 0,
  removed: 0,
  needs_decision: 0,
  state: 'idle',
  live_state: null,
  ...extra,
});

describe('groupRows', () => {
  it('puts each state in its group, in group order, keeping row order', () => {
    const rows = [
      row('a', { state: 'converged' }),
      row('b', { state: 'running' }),
      row('c', { state: 'tripped' }),
      row('d', { state: 'needs-decision' }),
      row('e', { state: 'not-reviewed' }),
      row('f', { state: 'something-new' }),
      row('g', { state: 'capped' }),
      row('h', { state: 'cancelled' }),
    ];
    const groups = groupRows(rows).map((g) => [g.key, g.rows.map((r) => r.session_id)]);
    expect(groups).toEqual([
      ['sidebar.groupNeedsYou', ['d']],
      ['sidebar.groupStopped', ['c', 'e', 'g']],
      ['sidebar.groupRunning', ['b']],
      ['sidebar.groupSettled', ['a', 'f', 'h']],
    ]);
  });

  it.each([
    ['verify-repeat-fail', 'sidebar.groupStopped'],
    ['stalled', 'sidebar.groupStopped'],
    ['idle', 'sidebar.groupSettled'],
  ])('%s lands in %s', (state, key) => {
    expect(groupRows([row('x', { state })]).map((g) => g.key)).toEqual([key]);
  });

  it('hides empty groups', () => {
    expect(groupRows([])).toEqual([]);
  });
});

describe('scope and filter', () => {
  const rows = [
    row('mine', { repo_path: '/p/one', repo: 'one', title: 'Parser port' }),
    row('other', { repo_path: '/p/two', repo: 'two', title: 'Docs' }),
    row('loose', { title: 'Scratch', branch: 'feature/Login' }),
  ];

  it('scoping keeps the current project and unbound rows', () => {
    expect(scopeRows(rows, true, '/p/one').map((r) => r.session_id)).toEqual(['mine', 'loose']);
    expect(scopeRows(rows, false, '/p/one')).toBe(rows);
    expect(scopeRows(rows, true, null)).toBe(rows);
  });

  it.each([
    ['  parser ', ['mine']],
    ['TWO', ['other']],
    ['login', ['loose']],
    ['', ['mine', 'other', 'loose']],
    ['nothing', []],
  ])('filter %j', (query, ids) => {
    expect(filterRows(rows, query).map((r) => r.session_id)).toEqual(ids);
  });
});

describe('shortBranch', () => {
  it.each([
    ['tolva/session-3f2a9c1e-0b7d-4c55-9e21-5d3c2b1a0f99', 'tolva/session-3f2a9c1e…'],
    ['tolva/session-12345678', 'tolva/session-12345678…'],
    ['tolva/session-1234567', 'tolva/session-1234567'],
    ['tolva/session-parser-port', 'tolva/session-parser-port'],
    ['feature/login', 'feature/login'],
    [null, ''],
  ])('%s', (branch, shown) => {
    expect(shortBranch(branch)).toBe(shown);
  });
});

describe('selection choices', () => {
  const rows = [row('a'), row('b', { branch: 'tolva/session-b' }), row('c')];

  it.each([
    ['keeps a visible selection', 'c', 'a', null],
    ['takes the stored session', null, 'c', 'c'],
    ['else the first row with a branch', null, 'gone', 'b'],
    ['replaces a selection that is not visible', 'zz', null, 'b'],
  ])('%s', (_name, selected, stored, picked) => {
    expect(autoPick(rows, selected, stored)).toBe(picked);
  });

  it('falls back to the first row when none has a branch', () => {
    expect(autoPick([row('x'), row('y')], null, null)).toBe('x');
    expect(autoPick([], null, 'x')).toBe(null);
  });

  it.each([
    ['first other row', [row('a'), row('b')], [], 'a', 'b'],
    ['first row when another is deleted', [row('a'), row('b')], [], 'b', 'a'],
    ['the session list when no other row', [row('a')], [{ session_id: 'a' }, { session_id: 's' }], 'a', 's'],
    ['nobody when it was the last', [row('a')], [{ session_id: 'a' }], 'a', null],
  ])('after delete: %s', (_name, rows2, sessions, deleted, next) => {
    expect(nextAfterDelete(rows2, sessions, deleted)).toBe(next);
  });

  it.each([
    ['changes open the panel', row('a', { added: 3 }), true, 'review'],
    ['open decisions open the panel', row('a', { needs_decision: 1 }), true, 'review'],
    ['nothing to review closes it', row('a'), true, null],
    ['an unknown row closes it once a snapshot exists', undefined, true, null],
    ['an unknown row before any snapshot keeps it', undefined, false, undefined],
  ])('%s', (_name, r, snap, panel) => {
    expect(panelFor(r, snap)).toBe(panel);
  });
});

describe('headerTitle', () => {
  const at = (time) => `2026-12-16T10:00:${time}Z`;
  const shown = row('a', { title: 'From the fleet', updated_at: at('05') });
  const record = (title, time) => ({ session_id: 'a', title, updated_at: at(time) });

  it.each([
    ['the row before the session answers', shown, null, 'From the fleet'],
    ['the record where the row has no title', row('a', { title: '' }), record('Stored', '05'), 'Stored'],
    ['the record where there is no row yet', null, record('Just made', '01'), 'Just made'],
    ['the record when it is newer than the snapshot', shown, record('Renamed', '09'), 'Renamed'],
    ['the row when it is as new as the record', shown, record('Older', '05'), 'From the fleet'],
    ['the row when the record has no time', shown, { title: 'Timeless' }, 'From the fleet'],
    ['nothing without either', null, null, null],
  ])('%s', (_name, r, rec, title) => {
    expect(headerTitle(r, rec)).toBe(title);
  });
});

describe('counts and projects', () => {
  it('counts running and waiting agents and sums open decisions', () => {
    const rows = [
      row('a', { state: 'running' }),
      row('b', { live_state: 'waiting', needs_decision: 2 }),
      row('c', { live_state: 'idle', needs_decision: 1 }),
    ];
    expect(barCounts(rows)).toEqual({ running: 2, pending: 3 });
  });

  it('lists known projects first, then the rows own, named by repo', () => {
    const rows = [
      row('a', { repo_path: '/w/beta', repo: 'beta-repo' }),
      row('b', { repo_path: '/w/alpha' }),
      row('c', { repo_path: 'C:\\w\\gamma' }),
    ];
    expect(projectOptions(rows, ['/w/alpha', '/w/delta/'])).toEqual([
      { path: '/w/alpha', name: 'alpha' },
      { path: '/w/delta/', name: 'delta' },
      { path: '/w/beta', name: 'beta-repo' },
      { path: 'C:\\w\\gamma', name: 'gamma' },
    ]);
  });
});
