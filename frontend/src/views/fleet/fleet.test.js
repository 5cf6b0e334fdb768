import { describe, expect, it, vi } from 'vitest';
import { clickSelection, fleetAge, lineCounts, runBulk } from './fleet.js';

const NOW = Date.parse('2026-12-16T12:00:00Z');
const ago = (s) => new Date(NOW - s * 1000).toISOString();

describe('fleetAge', () => {
  it.each([
    [null, '—'],
    ['not a time', '—'],
    [ago(0), 'now'],
    [ago(44), 'now'],
    [ago(45), '1m'],
    [ago(59 * 60 + 59), '60m'],
    [ago(3600), '1h'],
    [ago(5.6 * 3600), '6h'],
    [ago(86400), '1d'],
    [ago(10 * 86400), '10d'],
  ])('%s -> %s', (at, text) => expect(fleetAge(at, NOW)).toBe(text));
});

describe('lineCounts', () => {
  it('shows nothing only when both counts are 0', () => {
    expect(lineCounts({ added: 0, removed: 0 })).toBeNull();
    expect(lineCounts({ added: 0, removed: 3 })).toEqual({ added: 0, removed: 3 });
  });
});

describe('clickSelection', () => {
  const ids = ['a', 'b', 'c', 'd', 'e', 'f'];
  const click = (state, index, shift = false) =>
    clickSelection(state.selected, state.anchor, index, ids, shift);

  it('ticking row 2 and Shift-clicking row 5 selects rows 2 to 5', () => {
    let s = { selected: new Set(), anchor: null };
    s = click(s, 1);
    s = click(s, 4, true);
    expect([...s.selected].sort()).toEqual(['b', 'c', 'd', 'e']);
  });

  it('a Shift range works upwards too and keeps what was ticked', () => {
    let s = { selected: new Set(['f']), anchor: null };
    s = click(s, 3);
    s = click(s, 1, true);
    expect([...s.selected].sort()).toEqual(['b', 'c', 'd', 'f']);
  });

  it('Shift with nothing clicked before toggles only that row', () => {
    const s = click({ selected: new Set(), anchor: null }, 2, true);
    expect([...s.selected]).toEqual(['c']);
    expect(click(s, 2).selected.size).toBe(0);
  });
});

describe('runBulk', () => {
  it('runs one after another, counts successes and names the failures with their reasons', async () => {
    const order = [];
    let inFlight = 0;
    const invoke = async (cmd, args) => {
      inFlight += 1;
      expect(inFlight).toBe(1);
      order.push([cmd, args.sessionId]);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      if (args.sessionId === 'bbbbbbbbbbbb') throw 'merge conflict';
      if (args.sessionId === 'cccccccccccc') throw 'not a repo';
    };
    const warn = vi.fn();
    const titles = { aaaaaaaaaaaa: 'first', bbbbbbbbbbbb: 'second' };
    const result = await runBulk('merge', ['aaaaaaaaaaaa', 'bbbbbbbbbbbb', 'cccccccccccc'], {
      invoke,
      titleOf: (id) => titles[id],
      warn,
    });
    expect(order.map((o) => o[0])).toEqual(['merge_worktree', 'merge_worktree', 'merge_worktree']);
    expect(result).toEqual({ ok: 1, failed: ['second (merge conflict)', 'cccccccc (not a repo)'] });
    expect(warn).toHaveBeenCalledTimes(2);
  });
});
