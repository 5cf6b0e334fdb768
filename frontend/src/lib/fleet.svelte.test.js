import { afterEach, describe, expect, it } from 'vitest';
import { fleet, fleetRow, mockHost, until } from '../views/cockpit/testing.js';
import { toasts } from './activity.js';
import { Fleet, fleetCounts, sortRows } from './fleet.svelte.js';

let host;
let release;
afterEach(() => {
  release?.();
  release = null;
  host?.restore();
});

// An answer that waits until the test lets it go, by its position among those asked.
function held() {
  const waiting = [];
  const answer = (value) => () => new Promise((resolve) => waiting.push(() => resolve(value)));
  return { waiting, answer };
}

const ids = (model) => model.rows.map((r) => r.session_id);
const settle = () => new Promise((r) => setTimeout(r, 10));

describe('sortRows and fleetCounts', () => {
  it('sorts by state rank, then newest first, rows without a time last, ties in order', () => {
    const rows = [
      fleetRow('idle-old', { updated_at: '2026-01-01T00:00:00Z' }),
      fleetRow('conv', { state: 'converged' }),
      fleetRow('none', { updated_at: null }),
      fleetRow('idle-new', { updated_at: '2026-02-01T00:00:00Z' }),
      fleetRow('need', { state: 'needs-decision', needs_decision: 2 }),
      fleetRow('run', { state: 'running' }),
    ];
    expect(sortRows(rows).map((r) => r.session_id)).toEqual([
      'need',
      'run',
      'conv',
      'idle-new',
      'idle-old',
      'none',
    ]);
    expect(fleetCounts(rows)).toEqual({ need_you: 1, running: 1, converged: 1, repos: 1, total: 6 });
  });
});

describe('Fleet', () => {
  it('keeps the answer asked last when an older one lands after it', async () => {
    const answers = held();
    let n = 0;
    host = mockHost({ fleet_state: () => answers.answer(fleet([fleetRow(`v${++n}`)]))() });
    const model = new Fleet();
    const first = model.reload();
    const second = model.reload();
    await until(() => answers.waiting.length === 2);
    answers.waiting[1]();
    await second;
    expect(ids(model)).toEqual(['v2']);
    answers.waiting[0]();
    await first;
    expect(ids(model)).toEqual(['v2']);
  });

  it('a row read after a snapshot was asked wins over it; one asked before it loses', async () => {
    const rows = { a: fleetRow('a', { added: 1 }) };
    const snapshots = held();
    const rowAnswers = held();
    host = mockHost({
      fleet_state: () => snapshots.answer(fleet([rows.a, fleetRow('b')]))(),
      fleet_row: () => rowAnswers.answer(rows.a)(),
    });
    const model = new Fleet();
    const load = model.reload();
    await until(() => snapshots.waiting.length === 1);
    snapshots.waiting[0]();
    await load;

    // Asked before the row: the snapshot's older figure does not replace the newer row.
    const late = model.reload();
    rows.a = fleetRow('a', { added: 7 });
    const row = model.refreshRow('a');
    await until(() => rowAnswers.waiting.length === 1);
    rowAnswers.waiting[0]();
    await row;
    snapshots.waiting[1]();
    await late;
    expect(model.rows.find((r) => r.session_id === 'a').added).toBe(7);

    // Asked after the row: the snapshot is newer.
    const older = model.refreshRow('a');
    await until(() => rowAnswers.waiting.length === 2);
    rows.a = fleetRow('a', { added: 9 });
    const newer = model.reload();
    await until(() => snapshots.waiting.length === 3);
    snapshots.waiting[2]();
    await newer;
    rowAnswers.waiting[1]();
    await older;
    expect(model.rows.find((r) => r.session_id === 'a').added).toBe(9);
  });

  it("follows a change in an unselected session's worktree with that row only", async () => {
    const state = { rows: [fleetRow('a'), fleetRow('b'), fleetRow('bare', { branch: null })] };
    host = mockHost({
      fleet_state: () => fleet(state.rows),
      fleet_row: ({ sessionId }) => state.rows.find((r) => r.session_id === sessionId) ?? null,
      watch_worktree: null,
      unwatch_worktree: null,
    });
    const model = new Fleet();
    release = model.attach({ counts: true });
    await until(() => model.rows.length === 3);
    const watched = () =>
      host
        .commands('watch_worktree')
        .map((c) => c.args.sessionId)
        .sort();
    await until(() => watched().join() === 'a,b');
    // Each watch, once in place, has its row read again.
    await until(() => host.commands('fleet_row').length === 2);

    state.rows[1] = fleetRow('b', { added: 12, removed: 3, state: 'needs-decision', needs_decision: 1 });
    host.emit('worktree:changed', { session_id: 'b' });
    await until(() => model.rows[0].session_id === 'b');
    expect(model.rows[0]).toMatchObject({ added: 12, removed: 3 });
    expect(model.snapshot.need_you).toBe(1);
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['a', 'b', 'b']);
    expect(host.commands('fleet_state')).toHaveLength(1);

    // The session without a worktree gets one: it is watched from then on.
    state.rows[2] = fleetRow('bare');
    host.emit('converge:done', { session_id: 'bare' });
    await until(() => watched().join() === 'a,b,bare');

    release();
    release = null;
    await until(() => host.commands('unwatch_worktree').length === 3);
    host.emit('worktree:changed', { session_id: 'b' });
    await settle();
    expect(host.commands('fleet_row')).toHaveLength(5);
  });

  it('a watch that fails before the fleet is read names the session by its title', async () => {
    const answers = held();
    host = mockHost({
      fleet_state: () => answers.answer(fleet([fleetRow('a', { title: 'Folder gone' })]))(),
      watch_worktree: () => {
        throw 'no worktree at /gone';
      },
      unwatch_worktree: null,
    });
    const said = [];
    const stopToasts = toasts.subscribe((list) => said.splice(0, said.length, ...list));
    const model = new Fleet();
    model.reload();
    release = model.watch('a');
    await settle();
    expect(said).toEqual([]);
    answers.waiting[0]();
    await until(() => said.length === 1);
    expect(said[0].message).toContain('Folder gone: no worktree at /gone');
    stopToasts();
  });

  it('a write between the read of a row and its watch is shown', async () => {
    const state = { rows: [fleetRow('a', { added: 5 })] };
    const watches = held();
    host = mockHost({
      fleet_state: () => fleet(state.rows),
      fleet_row: () => state.rows[0],
      watch_worktree: () => watches.answer(null)(),
      unwatch_worktree: null,
    });
    const model = new Fleet();
    release = model.attach({ counts: true });
    await until(() => model.rows.length === 1 && watches.waiting.length === 1);
    // The agent writes after the row was read and before the watch is in place: no event
    // will ever tell of it.
    state.rows[0] = fleetRow('a', { added: 6 });
    watches.waiting[0]();
    await until(() => model.rows[0].added === 6);
  });

  it('one watch per folder however many hold it, moved to the worktree once it exists', async () => {
    const state = { rows: [fleetRow('a', { branch: null })] };
    host = mockHost({
      fleet_state: () => fleet(state.rows),
      fleet_row: () => state.rows[0],
      watch_worktree: null,
      unwatch_worktree: null,
    });
    const model = new Fleet();
    release = model.attach({ counts: true });
    await until(() => model.rows.length === 1);
    const selection = model.watch('a');
    await until(() => host.commands('watch_worktree').length === 1);
    state.rows[0] = fleetRow('a');
    await model.refreshRow('a');
    // Watched again now that the worktree exists: the host moves the watch there.
    await until(() => host.commands('watch_worktree').length === 2);
    selection();
    selection();
    await settle();
    expect(host.commands('unwatch_worktree')).toHaveLength(0);
    release();
    release = null;
    await until(() => host.commands('unwatch_worktree').length === 1);
  });

  it("follows every row's files only while a view that counts their lines holds it", async () => {
    host = mockHost({
      fleet_state: fleet([fleetRow('a'), fleetRow('b')]),
      watch_worktree: null,
      unwatch_worktree: null,
    });
    const model = new Fleet();
    const sessions = (command) =>
      host
        .commands(command)
        .map((c) => c.args.sessionId)
        .sort()
        .join();
    // A view that shows no line counts (the cockpit) follows no row's files.
    release = model.attach();
    await until(() => model.rows.length === 2);
    await settle();
    expect(sessions('watch_worktree')).toBe('');
    const counting = model.attach({ counts: true });
    await until(() => sessions('watch_worktree') === 'a,b');
    // Leaving the view that counts them lets every row's watch go; the rows stay.
    counting();
    await until(() => sessions('unwatch_worktree') === 'a,b');
    expect(model.rows).toHaveLength(2);
  });

  it('says once that watches could not start, and lets a watch go only after it answered', async () => {
    const { toasts, dismissToast } = await import('./activity.js');
    const { get } = await import('svelte/store');
    for (const shown of get(toasts)) dismissToast(shown.id);
    const watches = held();
    let refuse = true;
    host = mockHost({
      fleet_state: fleet([fleetRow('a', { title: 'Port the parser' }), fleetRow('b')]),
      fleet_row: null,
      watch_worktree: () => {
        if (refuse) throw 'could not start a worktree watcher: Too many open files (os error 24)';
        return watches.answer(null)();
      },
      unwatch_worktree: null,
    });
    const model = new Fleet();
    release = model.attach({ counts: true });
    await until(() => host.commands('watch_worktree').length === 2);
    await settle();
    expect(get(toasts).map((t) => t.message)).toEqual([
      "Some sessions' files cannot be watched, so their rows may stay as they were last read. " +
        'Port the parser: could not start a worktree watcher: Too many open files (os error 24)',
    ]);

    // A watch still on its way when its holder lets go: the unwatch follows its answer.
    refuse = false;
    const selection = model.watch('c');
    await until(() => watches.waiting.length === 1);
    selection();
    await settle();
    expect(host.commands('unwatch_worktree')).toEqual([]);
    watches.waiting[0]();
    await until(() => host.commands('unwatch_worktree').length === 1);
    expect(host.commands('unwatch_worktree')[0].args.sessionId).toBe('c');
  });

  it('drops a removed row, and a row the host no longer lists', async () => {
    host = mockHost({
      fleet_state: fleet([fleetRow('a'), fleetRow('b'), fleetRow('c')]),
      fleet_row: null,
    });
    const model = new Fleet();
    await model.reload();
    model.removed('a');
    expect(ids(model)).toEqual(['b', 'c']);
    await model.refreshRow('c');
    expect(ids(model)).toEqual(['b']);
    expect(model.snapshot.total).toBe(1);
  });

  it('a failed read of the fleet shows its error and no rows until the next one', async () => {
    let fail = true;
    host = mockHost({
      fleet_state: () => {
        if (fail) throw 'Failed to open the session store';
        return fleet([fleetRow('a')]);
      },
    });
    const model = new Fleet();
    await model.reload();
    expect([model.snapshot, model.error]).toEqual([null, 'Failed to open the session store']);
    fail = false;
    await model.reload();
    expect([ids(model), model.error]).toEqual([['a'], null]);
  });
});
