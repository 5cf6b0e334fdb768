import { describe, expect, it } from 'vitest';
import { COMMANDS, matches, paletteItems } from './palette.js';

const english = {
  'worktree.merge': 'Merge',
  'worktree.discard': 'Discard',
  'sidebar.newSession': 'New session',
  'settings.theme': 'Theme',
  'cmd.mergeConverged': 'Merge all converged',
  'cmd.pruneSessions': 'Prune empty sessions',
  'settings.claudeProfile': 'Claude Code profile',
  'settings.model': 'Reviewer model',
};
const t = (key) => english[key] ?? key;

describe('matches', () => {
  it.each([
    ['mrg', 'Merge', true],
    ['grm', 'Merge', false],
    ['MRG', 'merge', true],
    ['', 'anything', true],
    ['merge', 'Merg', false],
    ['🚀x', 'a🚀bx', true],
    ['ns', 'New session', true],
  ])('%j in %j: %s', (query, text, result) => {
    expect(matches(query, text)).toBe(result);
  });
});

describe('paletteItems', () => {
  const rows = [
    { session_id: 's1', title: 'Merge the parser', repo: 'tolva', branch: 'tolva/session-s1' },
    { session_id: 's2', title: 'Docs', repo: 'site', branch: null },
  ];

  it('lists commands first without a query, with a heading per run of a group', () => {
    const items = paletteItems('', rows, t);
    expect(items.map((i) => i.id)).toEqual([...COMMANDS.map((c) => c.id), 's1', 's2']);
    const headings = items.filter((i) => i.heading).map((i) => i.group);
    expect(headings).toEqual([
      'palette.groupActions',
      'palette.groupNav',
      'palette.groupSettings',
      'palette.groupActions',
      'palette.groupSessions',
    ]);
  });

  it('lists matching sessions before matching commands when there is a query', () => {
    const ids = paletteItems('mrg', rows, t).map((i) => i.id);
    expect(ids[0]).toBe('s1');
    expect(ids).toContain('merge');
    expect(ids).toContain('merge-converged');
    expect(ids).not.toContain('s2');
    expect(ids).not.toContain('discard');
  });

  it('matches commands on their keywords and sessions on repo and branch', () => {
    expect(paletteItems('colour', rows, t).map((i) => i.id)).toEqual(['set-theme']);
    const bySite = paletteItems('site', rows, t).map((i) => i.id);
    expect(bySite[0]).toBe('s2');
    expect(bySite).not.toContain('s1');
    expect(paletteItems('session-s1', rows, t).map((i) => i.id)).toEqual(['s1']);
  });

  // The first line is the one Enter runs.
  it.each([
    ['prune', [], 'prune-sessions'],
    ['theme', [], 'set-theme'],
    ['dark', [], 'set-theme'],
    ['opus', [], 'set-model'],
    ['merge', [{ session_id: 's9', title: 'Tidy', repo: 'merge-tool', branch: null }], 'merge'],
    ['tidy', [{ session_id: 's9', title: 'Tidy', repo: 'merge-tool', branch: null }], 's9'],
    ['prune', [{ session_id: 's9', title: 'Prune the cache', repo: 'r', branch: null }], 's9'],
  ])('%j puts %j first: %s', (query, sessions, first) => {
    expect(paletteItems(query, sessions, t)[0].id).toBe(first);
  });

  it('ranks a name before a word before the texts together', () => {
    const ids = paletteItems('prune', [], t).map((i) => i.id);
    // "Claude Code profile" matches only with its keywords: p-r from profile, u from auth...
    expect(ids).toEqual(['prune-sessions', 'set-profile']);
    const merge = paletteItems('merge', rows, t).map((i) => i.id);
    // Names that start with it, shorter first: "Merge the parser" before "Merge all converged".
    expect(merge.slice(0, 3)).toEqual(['merge', 's1', 'merge-converged']);
  });

  it('finds nothing for letters out of order', () => {
    expect(paletteItems('grmzq', rows, t)).toEqual([]);
  });
});
