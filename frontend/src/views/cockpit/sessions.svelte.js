// sessions.svelte.js: a session's life from the cockpit: created from a goal (with the agent and
// the worktree the new-session dialog offers), renamed, and deleted with its terminal and
// worktree.
import { fromStore } from 'svelte/store';
import { toast } from '../../lib/activity.js';
import { agentCommands, resolve as resolveAgent } from '../../lib/agentCommands.js';
import { confirm, invoke } from '../../lib/host.js';
import { removeGoal, setGoal } from '../../lib/prefs.js';
import { ignoredFiles, ignoredLine, withLines } from '../../lib/worktreeFiles.js';
import { t } from '../../lib/stores.js';
import { agentChoices, agentOptions } from './agents.js';
import { failure, text } from './errorLine.svelte.js';
import { titleFor } from './goals.js';
import { reviews } from './review/reviews.svelte.js';
import { nextAfterDelete } from './rows.js';

export class SessionActions {
  #t = fromStore(t);
  #commands = fromStore(agentCommands);

  // The session list (the stored sessions, newest first), which the fleet's rows may not have yet.
  /** @type {import('../../lib/records.js').SessionInfo[]} */
  sessions = $state([]);
  creating = $state(false);
  // The session made last here, with what settles once its agent and worktree choices are stored,
  // its row is in and its worktree cut: its terminal opens then, without the pause a session
  // passed over gets, and finds its folder made while the emulator was being built.
  fresh = $state(null);
  // The session being deleted: its terminal pane goes first, so a terminal it was about to open
  // does not cut a new worktree for a session that is going.
  deleting = $state(null);
  // A session whose title field opens for renaming (a new session named by no goal).
  renameRequest = $state(null);
  // The new-session dialog's choices: the agents, the one chosen, the worktrees to adopt.
  agents = $state([]);
  chosenAgent = $state(null);
  /** @type {import('../../lib/records.js').ExistingWorktree[]} */
  worktrees = $state([]);

  agentInEffect = $derived(this.chosenAgent ?? resolveAgent(this.#commands.current, this.scope.current));
  // Never empty: with no agent found at all, the plain shell is still a choice.
  choices = $derived(agentChoices(this.agents, this.agentInEffect, this.#t.current('goal.agentShell')));

  constructor(fleet, selection, scope, errors) {
    this.fleet = fleet;
    this.selection = selection;
    this.scope = scope;
    this.errors = errors;
  }

  async reloadSessions() {
    try {
      this.sessions = (await invoke('list_sessions', { limit: 20, offset: 0 }))?.sessions ?? [];
    } catch (error) {
      console.error('Failed to load sessions:', error);
      this.sessions = [];
    }
  }

  loadAgents() {
    return Promise.all([
      invoke('claude_profiles').catch(() => []),
      invoke('installed_agents').catch(() => []),
    ]).then(([profiles, installed]) => (this.agents = agentOptions(profiles, installed)));
  }

  // The worktrees of the project a new session may adopt.
  loadWorktrees() {
    this.worktrees = [];
    invoke('list_worktrees').then(
      (list) => (this.worktrees = (list ?? []).filter((w) => !w.is_main)),
      () => (this.worktrees = []),
    );
  }

  async create(goal, worktreePath) {
    this.errors.clear();
    const goalText = String(goal ?? '').trim();
    const title = titleFor(goalText);
    this.creating = true;
    /** @type {(value?: unknown) => void} */
    let settle = () => {};
    try {
      let id;
      try {
        const answer = await invoke('create_session', { title });
        id = answer.session.session_id;
        this.selection.info = answer.session;
      } catch (error) {
        console.error('could not create session:', error);
        this.errors.fail('sidebar.newSession', error);
        return;
      }
      this.fresh = { id, ready: new Promise((resolve) => (settle = resolve)) };
      this.selection.set(id);
      if (goalText) setGoal(id, goalText);
      if (this.chosenAgent !== null) {
        try {
          await invoke('set_session_agent', { sessionId: id, command: this.chosenAgent });
        } catch (error) {
          this.errors.fail('settings.agentCommand', error);
        }
        this.chosenAgent = null;
      }
      if (worktreePath) {
        try {
          await invoke('adopt_worktree', { sessionId: id, path: worktreePath });
        } catch (error) {
          this.errors.fail('worktree.isolate', error);
        }
      }
      const listed = this.reloadSessions();
      // A failure here is the terminal's to show, when it asks for the folder itself.
      const made = invoke('ensure_session_workdir', { sessionId: id }).catch(() => {});
      await Promise.all([this.fleet.refreshRow(id), made]);
      settle();
      await listed;
      if (!goalText) this.renameRequest = id;
    } finally {
      settle();
      this.creating = false;
    }
  }

  async rename(id, title) {
    this.errors.clear();
    try {
      await invoke('update_session_title', { sessionId: id, title });
    } catch (error) {
      this.errors.fail('sidebar.rename', error);
    }
    await this.reloadSessions();
    await this.fleet.refreshRow(id);
  }

  async remove(id) {
    const row = this.fleet.rows.find((r) => r.session_id === id);
    const lines = row ? row.added + row.removed : 0;
    const question =
      lines > 0 ? text('sidebar.deleteConfirmWork', { n: lines }) : text('sidebar.deleteConfirm');
    const ignored = row?.branch ? await ignoredFiles(invoke, id) : null;
    const message = withLines(question, ignoredLine(this.#t.current, ignored));
    if (!(await confirm(message, { title: text('sidebar.delete') }))) return;
    this.errors.clear();
    const next = nextAfterDelete(this.fleet.rows, this.sessions, id);
    this.deleting = id;
    try {
      await invoke('pty_end', { sessionId: id });
    } catch (error) {
      console.warn('terminal not stopped for', id, error);
    }
    let worktreeLeft = null;
    try {
      await invoke('discard_worktree', { sessionId: id });
    } catch (error) {
      worktreeLeft = error;
      console.warn('worktree not removed for', id, error);
    }
    try {
      await invoke('delete_session', { sessionKey: row?.session_id ?? id });
      this.fleet.removed(id);
      reviews.forget(id);
      removeGoal(id);
      if (worktreeLeft !== null) toast('warn', failure('sidebar.deleteWorktreeLeft', worktreeLeft));
      if (this.selection.id === id) {
        if (next) await this.selection.select(next);
        else this.selection.set(null);
      }
    } catch (error) {
      this.errors.fail('sidebar.delete', error);
    }
    this.deleting = null;
    await this.reloadSessions();
  }
}
