// worktree.svelte.js: what the cockpit does to the selected session's worktree (merge, discard,
// rename its branch, hand findings to its agent, answer its converge questions) and to the
// fleet's worktrees at once (merge the converged, clean up what was left behind).
import { fromStore } from 'svelte/store';
import { toast } from '../../lib/activity.js';
import { confirm, invoke } from '../../lib/host.js';
import { ignoredFiles, ignoredLine, withLines } from '../../lib/worktreeFiles.js';
import {
  conflictLine,
  conflictOf,
  hooksLine,
  hooksNotRunLine,
  mergeHooks,
  openQuestions,
  questionsLine,
} from '../../lib/mergeGate.js';
import { t } from '../../lib/stores.js';
import { failureOf } from '../fleet/fleet.js';
import { text } from './errorLine.svelte.js';
import { changedLines, hasChanges } from './rows.js';

export class WorktreeActions {
  #t = fromStore(t);

  // Counts the changes made here (merge, discard, fix ...) that the panels reload after.
  refresh = $state(0);
  // Merge and discard share one busy flag, held from the question until the answer is in.
  busy = $state(false);

  constructor(fleet, selection, converge, errors, sessions) {
    this.fleet = fleet;
    this.selection = selection;
    this.converge = converge;
    this.errors = errors;
    this.sessions = sessions;
  }

  // A change made here: the panels reload and the session's row is read again.
  #changed(id) {
    this.refresh += 1;
    return this.fleet.refreshRow(id);
  }

  // `explain` may put a failure in words of the page's own; otherwise the host's reason is shown
  // under the action's name.
  async #worktreeAction(question, title, run, prefix, onDone, explain) {
    const row = this.selection.row;
    if (!row || this.busy) return;
    this.busy = true;
    try {
      if (!(await confirm(await question(row), title ? { title } : {}))) return;
      this.errors.clear();
      const answer = await run(row.session_id);
      onDone?.(answer, row);
      await this.#changed(row.session_id);
    } catch (error) {
      const line = explain?.(error);
      if (line) this.errors.say(`${text(prefix)}: ${line}`);
      else this.errors.fail(prefix, error);
    } finally {
      this.busy = false;
    }
  }

  // The question names the hooks the merge runs (or why none will) and the questions its
  // converge run still has open.
  merge() {
    const question = async (row) => {
      const s = `+${row.added} −${row.removed}`;
      const target = this.selection.mergeTarget;
      const [hooks, questions] = await Promise.all([
        mergeHooks(invoke, row.session_id),
        openQuestions(invoke, row.session_id),
      ]);
      return withLines(
        target
          ? text('worktree.mergeConfirm', { b: target, s })
          : text('worktree.mergeConfirmUnknown', { s }),
        hooksLine(this.#t.current, hooks),
        questionsLine(this.#t.current, questions),
      );
    };
    const merged = (r) => {
      toast(
        'success',
        text('worktree.mergedInto', { b: r.base_branch, sha: String(r.base_before ?? '').slice(0, 8) }),
      );
      const notRun = hooksNotRunLine(this.#t.current, r);
      if (notRun) toast('warn', notRun);
    };
    const run = (sessionId) => invoke('merge_worktree', { sessionId });
    // The host undid a conflicting merge already: the page says so in its own words.
    const explain = (error) => {
      const conflict = conflictOf(error);
      return conflict ? conflictLine(this.#t.current, conflict) : '';
    };
    return this.#worktreeAction(question, text('worktree.merge'), run, 'worktree.merge', merged, explain);
  }

  // The question says what goes besides the changes: the terminal with its agent, and the
  // ignored files in the worktree.
  discard() {
    const question = async (row) => {
      const ignored = await ignoredFiles(invoke, row.session_id);
      return withLines(
        hasChanges(row)
          ? text('worktree.discardConfirmWork', { n: changedLines(row) })
          : text('worktree.discardConfirm'),
        text('worktree.discardEndsTerminal'),
        ignoredLine(this.#t.current, ignored),
      );
    };
    // Its rounds and questions went with the worktree.
    const ended = (_, row) => this.converge.ended(row.session_id);
    const run = (sessionId) => invoke('discard_worktree', { sessionId });
    return this.#worktreeAction(question, null, run, 'worktree.discard', ended);
  }

  async renameBranch(name) {
    const row = this.selection.row;
    if (!row || row.adopted) return;
    this.errors.clear();
    try {
      await invoke('rename_session_branch', { sessionId: row.session_id, name });
      await this.#changed(row.session_id);
    } catch (error) {
      this.errors.fail('worktree.renameBranch', error);
    }
  }

  // The terminal found its working folder: a session without a branch may have one now.
  workdirFound() {
    const row = this.selection.row;
    if (row && !row.branch) this.#changed(row.session_id);
  }

  async fix(findings) {
    const id = this.selection.id;
    if (!id || !findings?.length) return;
    try {
      const route = await invoke('fix_finding', { sessionId: id, findings });
      if (route === 'agent-busy') toast('info', text('diff.agentBusy'));
      else if (route === 'handed-to-agent') toast('info', text('diff.fixHandedOff'));
      else await this.#changed(id);
    } catch (error) {
      this.errors.fail('diff.fixThis', error);
    }
  }

  async decide(fingerprint, decision) {
    const id = this.selection.id;
    if (!id) return;
    try {
      await invoke('decide_converge_finding', { sessionId: id, fingerprint, decision, reason: null });
      this.converge.decided(id, fingerprint);
      await this.fleet.refreshRow(id);
    } catch (error) {
      this.errors.fail('tab.decisions', error);
    }
  }

  async mergeConverged() {
    const ready = this.fleet.rows.filter((r) => r.state === 'converged' && hasChanges(r));
    if (ready.length === 0) return toast('info', text('cmd.nothingToMerge'));
    const question = text('cmd.mergeConfirm', { n: ready.length });
    if (!(await confirm(question, { title: text('cmd.mergeConverged') }))) return;
    let merged = 0;
    const failed = [];
    for (const row of ready) {
      try {
        await invoke('merge_worktree', { sessionId: row.session_id });
        merged += 1;
      } catch (error) {
        console.warn('merge failed for', row.session_id, error);
        failed.push(failureOf(row.title, error));
      }
    }
    await Promise.all(ready.map((row) => this.fleet.refreshRow(row.session_id)));
    if (failed.length) toast('warn', text('cmd.mergePartial', { n: merged, f: failed.join(', ') }));
    else toast('success', text('cmd.mergeDone', { n: merged }));
  }

  async #cleanup(run, prefix, done) {
    this.errors.clear();
    try {
      await done(await run());
    } catch (error) {
      this.errors.fail(prefix, error);
    }
  }

  cleanWorktrees() {
    return this.#cleanup(
      () => invoke('clean_orphan_worktrees'),
      'cmd.cleanWorktrees',
      async (r) => {
        toast('success', text('cmd.cleanDone', { n: r.removed, k: r.kept_with_changes }));
        await this.fleet.reload();
      },
    );
  }

  cleanAgents() {
    return this.#cleanup(
      () => invoke('clean_orphan_agents'),
      'cmd.cleanAgents',
      (n) => toast('success', text('cmd.cleanAgentsDone', { n })),
    );
  }

  pruneSessions() {
    return this.#cleanup(
      () => invoke('prune_empty_sessions'),
      'cmd.pruneSessions',
      async (n) => {
        toast('success', text('cmd.pruneDone', { n }));
        await this.sessions.reloadSessions();
        await this.fleet.reload();
      },
    );
  }
}
