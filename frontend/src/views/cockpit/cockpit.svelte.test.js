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
  await cockpit.reloadFleet();
  if (selected) await cockpit.select(selected);
  return cockpit;
}

describe('selection', () => {
  it('shows the session being selected until it answers, and a later click wins', async () => {
    const sessions = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b'), fleetRow('c')], {});
    host.answers.get_session = ({ sessionId }) => sessions.answer([sessionInfo(sessionId), []])();
    const first = cockpit.select('b');
    const second = cockpit.select('c');
    expect([cockpit.selected, cockpit.shown, cockpit.switching]).toEqual(['a', 'c', true]);
    expect(cockpit.shownRow.session_id).toBe('c');
    await until(() => sessions.waiting.length === 2);
    sessions.release();
    await first;
    expect(cockpit.shown).toBe('c');
    sessions.release();
    await second;
    expect([cockpit.selected, cockpit.shown, cockpit.switching]).toEqual(['c', 'c', false]);
    expect(localStorage.getItem('tv-last-session')).toBe('c');
  });

  it("drops a left session's folder and questions, and answers that come after it was left", async () => {
    const status = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b')], {
      get_worktree_status: ({ sessionId }) => status.answer({ path: `/wt/${sessionId}` })(),
      get_converge_state: ({ sessionId }) => ({ queue: [{ fingerprint: `q-${sessionId}` }] }),
    });
    cockpit.loadStatus('a');
    await until(() => cockpit.convergeQueue.length === 1);
    status.release();
    await until(() => cockpit.worktreePath === '/wt/a');

    cockpit.loadStatus('a');
    expect(cockpit.worktreePath).toBe('/wt/a');
    await cockpit.select('b');
    cockpit.loadStatus('b');
    expect([cockpit.worktreePath, cockpit.convergeQueue]).toEqual([null, []]);
    const [againA, forB] = status.waiting;
    forB();
    await until(() => cockpit.worktreePath === '/wt/b');
    againA(); // asked while a was selected, answered after it was left
    await new Promise((r) => setTimeout(r, 10));
    expect(cockpit.worktreePath).toBe('/wt/b');
    expect(cockpit.convergeQueue).toEqual([{ fingerprint: 'q-b' }]);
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
    await cockpit.remove('a');
    expect(toasted(`${text('sidebar.deleteWorktreeLeft')}: worktree is locked`)).toBe(true);
    expect(loadGoals()).toEqual({});
    expect(cockpit.selected).toBe('b');
    expect(cockpit.deleting).toBeNull();
    expect(cockpit.errorLine).toBe('');
  });

  it('asks one merge or discard question at a time', async () => {
    const cockpit = await cockpitOver([fleetRow('a', { added: 3 })], { discard_worktree: null });
    const open = cockpit.discard();
    expect(cockpit.busy).toBe(true);
    await cockpit.merge();
    host.answerConfirm(false);
    await open;
    expect(host.prompts).toHaveLength(1);
    expect(host.commands('merge_worktree')).toEqual([]);
    expect(host.commands('discard_worktree')).toEqual([]);
    expect(cockpit.busy).toBe(false);
  });

  it('leaves the branch of an adopted worktree as it is', async () => {
    const cockpit = await cockpitOver([fleetRow('a', { adopted: true })], { rename_session_branch: null });
    await cockpit.renameBranch('feature');
    expect(host.commands('rename_session_branch')).toEqual([]);
  });

  it.each([
    ['agent-busy', 'diff.agentBusy', 0],
    ['handed-to-agent', 'diff.fixHandedOff', 0],
    ['fixed', null, 1],
  ])("a fix routed %s says so or reloads the session's row", async (route, said, refreshes) => {
    const cockpit = await cockpitOver([fleetRow('a')], { fix_finding: route });
    const snapshots = host.commands('fleet_state').length;
    await cockpit.fix([{ title: 'unused import' }]);
    expect(host.commands('fix_finding')[0].args).toEqual({
      sessionId: 'a',
      findings: [{ title: 'unused import' }],
    });
    if (said) expect(toasted(text(said))).toBe(true);
    expect(cockpit.refresh).toBe(refreshes);
    expect(host.commands('fleet_state')).toHaveLength(snapshots);
    expect(host.commands('fleet_row').map((c) => c.args)).toEqual(refreshes ? [{ sessionId: 'a' }] : []);
  });

  it('puts a failed fix in the error line under its action', async () => {
    const cockpit = await cockpitOver([fleetRow('a')], {
      fix_finding: () => {
        throw 'agent not running';
      },
    });
    await cockpit.fix([{ title: 'x' }]);
    expect(cockpit.errorLine).toBe(`${text('diff.fixThis')}: agent not running`);
  });

  it('a decision reloads the questions of the session still selected only', async () => {
    const decided = held();
    const cockpit = await cockpitOver([fleetRow('a'), fleetRow('b')], {
      decide_converge_finding: decided.answer(null),
      get_converge_state: { queue: [] },
    });
    cockpit.convergeQueue = [{ fingerprint: 'f1' }];
    const decision = cockpit.decide('f1', 'approve');
    await until(() => decided.waiting.length === 1);
    await cockpit.select('b');
    cockpit.convergeQueue = [{ fingerprint: 'f2' }];
    decided.release();
    await decision;
    expect(host.commands('decide_converge_finding')[0].args).toEqual({
      sessionId: 'a',
      fingerprint: 'f1',
      decision: 'approve',
      reason: null,
    });
    expect(cockpit.convergeQueue).toEqual([{ fingerprint: 'f2' }]);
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
    expect(cockpit.closeOverlays()).toBe(false);
    for (const [id, open] of [
      ['set-theme', 'settingsOpen'],
      ['shortcuts', 'shortcutsOpen'],
      ['new', 'goalOpen'],
    ]) {
      cockpit.runPaletteItem({ kind: 'command', id });
      expect(cockpit[open]).toBe(true);
      expect(cockpit.closeOverlays()).toBe(true);
      expect(cockpit[open]).toBe(false);
    }
  });
});
