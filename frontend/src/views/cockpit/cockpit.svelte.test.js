import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { fill } from '../../lib/i18n.js';
import { loadGoals, setGoal } from '../../lib/prefs.js';
import { t } from '../../lib/stores.js';
import { Cockpit } from './cockpit.svelte.js';
import { fleet, fleetRow, mockHost, sessionInfo, until } from './testing.js';

const text = (key, values) => fill(get(t)(key), values);
const toasted = (message) => get(toasts).some((m) => m.message === message);

let host;
afterEach(() => {
  host?.restore();
  localStorage.clear();
});

// An answer that waits until the test lets it go.
function held() {
  const waiting = [];
  const answer = (value) => () => new Promise((resolve) => waiting.push(() => resolve(value)));
  return { waiting, answer, release: () => waiting.shift()() };
}

// A cockpit whose snapshot holds the rows and whose selection is `selected`.
async function cockpitOver(rows, answers, selected = rows[0]?.session_id) {
  host = mockHost({
    fleet_state: fleet(rows),
    get_session: ({ sessionId }) => [sessionInfo(sessionId), []],
    ...answers,
  });
  const cockpit = new Cockpit();
  await cockpit.fleet.reload();
  if (selected) await cockpit.selection.select(selected);
  return cockpit;
}

// A cockpit connected as its view connects it, over a host that answers what it loads at start.
function connected(rows, answers = {}, params = '') {
  host = mockHost({
    initialize: { claude_profile: null, claude_model: null },
    get_current_project: '/work/proj',
    known_projects: ['/work/proj'],
    is_git_repo: true,
    claude_profiles: [],
    installed_agents: [],
    list_sessions: { sessions: rows.map((r) => sessionInfo(r.session_id)) },
    fleet_state: fleet(rows),
    get_session: ({ sessionId }) => [sessionInfo(sessionId), []],
    session_merge_target: ({ sessionId }) => `main-of-${sessionId}`,
    get_worktree_status: ({ sessionId }) => ({ path: `/wt/${sessionId}` }),
    get_converge_state: { enabled: false, running: false, queue: [], rows: [] },
    watch_worktree: null,
    unwatch_worktree: null,
    ...answers,
  });
  const cockpit = new Cockpit();
  const disconnect = cockpit.connect(new URLSearchParams(params));
  return { cockpit, disconnect };
}

const ctrl = (key, code, mods = {}) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, code, ctrlKey: true, cancelable: true, ...mods }));

describe('connected', () => {
  it('picks the stored session once the fleet is in and loads what the selection shows', async () => {
    localStorage.setItem('tv-last-session', 'b');
    const { cockpit, disconnect } = connected([fleetRow('a'), fleetRow('b', { added: 2 })]);
    await until(() => cockpit.selection.id === 'b');
    await until(() => cockpit.selection.mergeTarget === 'main-of-b');
    await until(() => cockpit.selection.worktreePath === '/wt/b');
    expect(cockpit.scope.current).toBe('/work/proj');
    await until(() => cockpit.scope.isGitRepo === true);
    expect(cockpit.converge.sessionId).toBe('b');
    // A session with changes opens the review panel when it is selected.
    expect(cockpit.layout.panel).toBe('review');
    expect(host.commands('watch_worktree').map((c) => c.args.sessionId)).toContain('b');

    cockpit.selection.select('a');
    await until(() => cockpit.selection.mergeTarget === 'main-of-a');
    await until(() => cockpit.selection.worktreePath === '/wt/a');
    expect(cockpit.converge.sessionId).toBe('a');
    expect(cockpit.layout.panel).toBeNull();
    disconnect();
  });

  it("reads the selection's folder and questions again after a change made here", async () => {
    const { cockpit, disconnect } = connected([fleetRow('a')], { fix_finding: 'fixed' });
    await until(() => cockpit.selection.worktreePath === '/wt/a');
    const statuses = host.commands('get_worktree_status').length;
    const states = host.commands('get_converge_state').length;
    await cockpit.worktree.fix([{ title: 'unused import' }]);
    await until(() => host.commands('get_worktree_status').length === statuses + 1);
    await until(() => host.commands('get_converge_state').length === states + 1);
    disconnect();
  });

  it('selects the session the address names and opens the dialogs it asks for', async () => {
    localStorage.setItem('tv-last-session', 'a');
    const { cockpit, disconnect } = connected([fleetRow('a'), fleetRow('b')], {}, 'session=b&settings=1');
    await until(() => cockpit.selection.id === 'b');
    await until(() => cockpit.layout.settingsOpen);
    await new Promise((r) => setTimeout(r, 20));
    expect(cockpit.selection.id).toBe('b');
    disconnect();
  });

  it('after deleting the selected session selects the next row, not the first with a worktree', async () => {
    localStorage.setItem('tv-last-session', 'a');
    const { cockpit, disconnect } = connected(
      [fleetRow('a'), fleetRow('b', { branch: null }), fleetRow('c')],
      { pty_end: null, discard_worktree: null, delete_session: null },
    );
    await until(() => cockpit.selection.id === 'a');
    host.answerConfirm(true);
    await cockpit.sessions.remove('a');
    await new Promise((r) => setTimeout(r, 20));
    expect(cockpit.selection.id).toBe('b');
    disconnect();
  });

  it('takes its keys and Escape while connected, and lets go of keys, events and watches after', async () => {
    const { cockpit, disconnect } = connected([fleetRow('a')], { list_worktrees: [] });
    await until(() => cockpit.selection.id === 'a');
    ctrl('b', 'KeyB');
    expect(cockpit.layout.rail).toBe(true);
    ctrl('k', 'KeyK');
    expect(cockpit.layout.paletteOpen).toBe(true);
    const escape = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(escape);
    expect([cockpit.layout.paletteOpen, escape.defaultPrevented]).toEqual([false, true]);
    // With nothing open, Escape is left to the terminal.
    const left = new KeyboardEvent('keydown', { key: 'Escape', cancelable: true });
    window.dispatchEvent(left);
    expect(left.defaultPrevented).toBe(false);

    await until(() => host.commands('watch_worktree').length > 0);
    disconnect();
    await until(() => host.commands('unwatch_worktree').length > 0);
    ctrl('b', 'KeyB');
    expect(cockpit.layout.rail).toBe(true);
    const rows = host.commands('fleet_row').length;
    host.emit('converge:done', { session_id: 'a' });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('fleet_row')).toHaveLength(rows);
  });
});

describe('selection', () => {
  it('shows the session being selected until it answers, and a later click wins', async () => {
    const sessions = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b'), fleetRow('c')], {});
    host.answers.get_session = ({ sessionId }) => sessions.answer([sessionInfo(sessionId), []])();
    const first = cockpit.selection.select('b');
    const second = cockpit.selection.select('c');
    expect([cockpit.selection.id, cockpit.selection.shown, cockpit.selection.switching]).toEqual([
      'a',
      'c',
      true,
    ]);
    expect(cockpit.selection.shownRow.session_id).toBe('c');
    await until(() => sessions.waiting.length === 2);
    sessions.release();
    await first;
    expect(cockpit.selection.shown).toBe('c');
    sessions.release();
    await second;
    expect([cockpit.selection.id, cockpit.selection.shown, cockpit.selection.switching]).toEqual([
      'c',
      'c',
      false,
    ]);
    expect(localStorage.getItem('tv-last-session')).toBe('c');
  });

  it("drops a left session's folder and questions, and answers that come after it was left", async () => {
    const status = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b')], {
      get_worktree_status: ({ sessionId }) => status.answer({ path: `/wt/${sessionId}` })(),
      get_converge_state: ({ sessionId }) => ({ queue: [{ fingerprint: `q-${sessionId}` }] }),
    });
    cockpit.selection.loadStatus('a');
    await until(() => cockpit.converge.queue.length === 1);
    status.release();
    await until(() => cockpit.selection.worktreePath === '/wt/a');

    cockpit.selection.loadStatus('a');
    expect(cockpit.selection.worktreePath).toBe('/wt/a');
    await cockpit.selection.select('b');
    cockpit.selection.loadStatus('b');
    expect([cockpit.selection.worktreePath, cockpit.converge.queue]).toEqual([null, []]);
    const [againA, forB] = status.waiting;
    forB();
    await until(() => cockpit.selection.worktreePath === '/wt/b');
    againA(); // asked while a was selected, answered after it was left
    await new Promise((r) => setTimeout(r, 10));
    expect(cockpit.selection.worktreePath).toBe('/wt/b');
    expect(cockpit.converge.queue).toEqual([{ fingerprint: 'q-b' }]);
  });
});

describe('session actions', () => {
  it('a deleted session whose worktree stays is said so with the reason, and its goal is forgotten', async () => {
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b')], {
      pty_end: null,
      discard_worktree: () => {
        throw 'worktree is locked';
      },
      delete_session: null,
      list_sessions: { sessions: [] },
    });
    setGoal('a', 'port the parser');
    host.answerConfirm(true);
    await cockpit.sessions.remove('a');
    expect(toasted(`${text('sidebar.deleteWorktreeLeft')}: worktree is locked`)).toBe(true);
    expect(loadGoals()).toEqual({});
    expect(cockpit.selection.id).toBe('b');
    expect(cockpit.sessions.deleting).toBeNull();
    expect(cockpit.errors.text).toBe('');
  });

  it('asks one merge or discard question at a time', async () => {
    const cockpit = await cockpitOver([fleetRow('a', { added: 3 })], { discard_worktree: null });
    const open = cockpit.worktree.discard();
    expect(cockpit.worktree.busy).toBe(true);
    await cockpit.worktree.merge();
    host.answerConfirm(false);
    await open;
    expect(host.prompts).toHaveLength(1);
    expect(host.commands('merge_worktree')).toEqual([]);
    expect(host.commands('discard_worktree')).toEqual([]);
    expect(cockpit.worktree.busy).toBe(false);
  });

  it('leaves the branch of an adopted worktree as it is', async () => {
    const cockpit = await cockpitOver([fleetRow('a', { adopted: true })], { rename_session_branch: null });
    await cockpit.worktree.renameBranch('feature');
    expect(host.commands('rename_session_branch')).toEqual([]);
  });

  it.each([
    ['agent-busy', 'diff.agentBusy', 0],
    ['handed-to-agent', 'diff.fixHandedOff', 0],
    ['fixed', null, 1],
  ])("a fix routed %s says so or reloads the session's row", async (route, said, refreshes) => {
    const cockpit = await cockpitOver([fleetRow('a')], { fix_finding: route });
    const snapshots = host.commands('fleet_state').length;
    await cockpit.worktree.fix([{ title: 'unused import' }]);
    expect(host.commands('fix_finding')[0].args).toEqual({
      sessionId: 'a',
      findings: [{ title: 'unused import' }],
    });
    if (said) expect(toasted(text(said))).toBe(true);
    expect(cockpit.worktree.refresh).toBe(refreshes);
    expect(host.commands('fleet_state')).toHaveLength(snapshots);
    expect(host.commands('fleet_row').map((c) => c.args)).toEqual(refreshes ? [{ sessionId: 'a' }] : []);
  });

  it('puts a failed fix in the error line under its action', async () => {
    const cockpit = await cockpitOver([fleetRow('a')], {
      fix_finding: () => {
        throw 'agent not running';
      },
    });
    await cockpit.worktree.fix([{ title: 'x' }]);
    expect(cockpit.errors.text).toBe(`${text('diff.fixThis')}: agent not running`);
  });

  it('a decision reloads the questions of the session still selected only', async () => {
    const decided = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b')], {
      decide_converge_finding: decided.answer(null),
      get_converge_state: { queue: [] },
    });
    cockpit.converge.state = { ...cockpit.converge.state, queue: [{ fingerprint: 'f1' }] };
    const decision = cockpit.worktree.decide('f1', 'approve');
    await until(() => decided.waiting.length === 1);
    await cockpit.selection.select('b');
    cockpit.converge.state = { ...cockpit.converge.state, queue: [{ fingerprint: 'f2' }] };
    decided.release();
    await decision;
    expect(host.commands('decide_converge_finding')[0].args).toEqual({
      sessionId: 'a',
      fingerprint: 'f1',
      decision: 'approve',
      reason: null,
    });
    expect(cockpit.converge.queue).toEqual([{ fingerprint: 'f2' }]);
  });

  it.each([
    [{ profile: null }, { claude_profile: null }],
    [{ profile: 'work', model: '' }, { claude_profile: 'work' }],
    [{ model: 'opus' }, { claude_model: 'opus' }],
  ])('saves settings %j as %j', async (values, request) => {
    const cockpit = await cockpitOver([], { update_config: { claude_profile: 'work' } });
    await cockpit.saveSettings(values);
    expect(host.commands('update_config')[0].args).toEqual({ request });
    expect(cockpit.config).toEqual({ claude_profile: 'work' });
  });
});

describe('palette commands', () => {
  it.each([
    [
      'clean-worktrees',
      'clean_orphan_worktrees',
      { removed: 2, kept_with_changes: 1 },
      'cmd.cleanDone',
      { n: 2, k: 1 },
      1,
    ],
    ['clean-agents', 'clean_orphan_agents', 3, 'cmd.cleanAgentsDone', { n: 3 }, 0],
    ['prune-sessions', 'prune_empty_sessions', 4, 'cmd.pruneDone', { n: 4 }, 1],
  ])('%s says what it did and reloads what it changed', async (id, command, answer, key, values, reloads) => {
    const cockpit = await cockpitOver([fleetRow('a')], {
      [command]: answer,
      list_sessions: { sessions: [] },
    });
    const snapshots = host.commands('fleet_state').length;
    cockpit.runPaletteItem({ kind: 'command', id });
    await until(() => toasted(text(key, values)));
    await until(() => host.commands('fleet_state').length === snapshots + reloads);
  });

  it('opens the dialog a command names, and Escape closes whichever is open', async () => {
    const cockpit = await cockpitOver([fleetRow('a')], { list_worktrees: [] });
    expect(cockpit.layout.closeOverlays()).toBe(false);
    for (const [id, open] of [
      ['set-theme', 'settingsOpen'],
      ['shortcuts', 'shortcutsOpen'],
      ['new', 'goalOpen'],
    ]) {
      cockpit.runPaletteItem({ kind: 'command', id });
      expect(cockpit.layout[open]).toBe(true);
      expect(cockpit.layout.closeOverlays()).toBe(true);
      expect(cockpit.layout[open]).toBe(false);
    }
  });
});
