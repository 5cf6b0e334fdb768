// cockpit.svelte.js: the cockpit's sessions, its selection and what it may do with them. The view
// lays this out and wires the page's events and keys to its methods.
import { fromStore } from 'svelte/store';
import { toast } from '../../lib/activity.js';
import { agentCommands, resolve as resolveAgent } from '../../lib/agentCommands.js';
import { barCounts } from '../../lib/counts.js';
import { afterNextFrameShown } from '../../lib/frames.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { confirm, invoke, listen, openFolder } from '../../lib/host.js';
import { actionError, fill } from '../../lib/i18n.js';
import { lastComponent } from '../../lib/paths.js';
import { ignoredFiles, ignoredLine, withLines } from '../../lib/worktreeFiles.js';
import { lastSession, loadLayout, removeGoal, saveLayout, setGoal } from '../../lib/prefs.js';
import { navigate, removeQuery } from '../../lib/router.js';
import { t } from '../../lib/stores.js';
import { failureOf } from '../fleet/fleet.js';
import { agentChoices, agentOptions } from './agents.js';
import { ConvergeModel } from './convergeState.svelte.js';
import { titleFor } from './goals.js';
import { sayNotGit } from './projectNotice.js';
import { forgetReview } from './review/reviews.js';
import {
  autoPick,
  changedLines,
  hasChanges,
  nextAfterDelete,
  panelFor,
  projectOptions,
  scopeRows,
} from './rows.js';
import { Sequence } from './sequence.js';

export class Cockpit {
  #t = fromStore(t);
  #commands = fromStore(agentCommands);

  config = $state(null);
  selected = $state(null);
  // The session whose get_session is on its way: the header and the sidebar show it already.
  selecting = $state(null);
  selectedInfo = $state(null);
  currentProject = $state(null);
  scoped = $state(true);
  knownProjects = $state([]);
  isGitRepo = $state(false);
  // Counts the changes made here (merge, discard, fix ...) that the panels reload after.
  refresh = $state(0);
  panel = $state(null);
  rail = $state(false);
  errorLine = $state('');
  mergeTarget = $state(null);
  worktreePath = $state(null);
  agents = $state([]);
  chosenAgent = $state(null);
  worktrees = $state([]);
  sessions = $state([]);
  creating = $state(false);
  busy = $state(false);
  // The session being deleted: its terminal pane goes first, so a terminal it was about to open
  // does not cut a new worktree for a session that is going.
  deleting = $state(null);
  urlSession = $state(null);
  renameRequest = $state(null);

  goalOpen = $state(false);
  paletteOpen = $state(false);
  settingsOpen = $state(false);
  shortcutsOpen = $state(false);

  rows = $derived(this.fleet.rows);
  visible = $derived(scopeRows(this.rows, this.scoped, this.currentProject));
  visibleKey = $derived(this.visible.map((r) => r.session_id).join('\n'));
  selectedRow = $derived(this.rows.find((r) => r.session_id === this.selected) ?? null);
  paneSession = $derived(this.selected === this.deleting ? null : this.selected);
  // What the header shows: the session being selected, from its fleet row, until it is.
  shown = $derived(this.selecting ?? this.selected);
  switching = $derived(this.shown !== this.selected);
  shownRow = $derived(
    this.switching ? (this.rows.find((r) => r.session_id === this.shown) ?? null) : this.selectedRow,
  );
  // The current project is always an option, even before it is remembered or has a session.
  projects = $derived(
    projectOptions(
      this.rows,
      this.currentProject ? [this.currentProject, ...this.knownProjects] : this.knownProjects,
    ),
  );
  counts = $derived(barCounts(this.rows));
  agentInEffect = $derived(this.chosenAgent ?? resolveAgent(this.#commands.current, this.currentProject));
  choices = $derived(
    this.agents.length
      ? agentChoices(this.agents, this.agentInEffect, this.#t.current('goal.agentShell'))
      : [],
  );
  terminalCommand = $derived(
    this.selectedRow?.agent_command ??
      resolveAgent(this.#commands.current, this.selectedRow?.repo_path ?? null),
  );

  #seq = new Sequence();
  #statusFor = null;
  // A panel stored with the layout holds for the first selection.
  #keepStoredPanel;
  #everSelected = false;

  // The fleet's rows and the selected session's converge state: the page's own in the view,
  // models of their own in a test.
  constructor(fleet = new Fleet(), converge = new ConvergeModel()) {
    this.fleet = fleet;
    this.converge = converge;
    const layout = loadLayout();
    this.panel = layout.panel === 'review' ? 'review' : null;
    this.rail = layout.rail === true;
    this.#keepStoredPanel = 'panel' in layout;
  }

  #text(key, values) {
    const text = this.#t.current(key);
    return values ? fill(text, values) : text;
  }

  #fail(key, error) {
    this.errorLine = actionError(this.#t.current, key, error);
  }

  // The initial loads, with the page's address (`?session=`, `?settings=`, `?palette=`).
  start(params) {
    this.urlSession = params.get('session') || null;
    (async () => {
      try {
        this.config = await invoke('initialize');
      } catch (error) {
        this.errorLine = `Initialization error: ${error}`;
        this.settingsOpen = true;
      }
      invoke('get_current_project').then(
        (p) => (this.currentProject = p ?? null),
        () => (this.currentProject = null),
      );
      if (this.urlSession) this.select(this.urlSession);
      if (params.get('settings')) this.settingsOpen = true;
      if (params.get('palette')) this.paletteOpen = true;
      removeQuery('settings', 'palette');
    })();
    this.reloadKnownProjects();
    this.reloadSessions();
    Promise.all([invoke('claude_profiles').catch(() => []), invoke('installed_agents').catch(() => [])]).then(
      ([profiles, installed]) => (this.agents = agentOptions(profiles, installed)),
    );
  }

  setSelected(id) {
    this.selected = id;
    if (id) lastSession.set(id);
    else {
      this.selectedInfo = null;
      lastSession.set(null);
    }
  }

  setPanel(next) {
    if (this.panel === next) return;
    this.panel = next;
    saveLayout({ rail: this.rail, panel: next });
  }

  togglePanel() {
    this.setPanel(this.panel === 'review' ? null : 'review');
  }

  toggleRail() {
    this.rail = !this.rail;
    saveLayout({ rail: this.rail, panel: this.panel });
  }

  // The fleet snapshot: none before the first answer and after a failed read.
  get snapshot() {
    return this.fleet.snapshot;
  }

  // The selected session's open converge questions.
  get convergeQueue() {
    return this.converge.queue;
  }

  set convergeQueue(queue) {
    this.converge.state = { ...(this.converge.state ?? {}), queue };
  }

  // The whole fleet read again: at start and on the fleet-wide actions.
  reloadFleet() {
    return this.fleet.reload();
  }

  // One session's row read again, after an action on it.
  refreshRow(id) {
    return id ? this.fleet.refreshRow(id) : Promise.resolve();
  }

  async reloadSessions() {
    try {
      this.sessions = (await invoke('list_sessions', { limit: 20, offset: 0 }))?.sessions ?? [];
    } catch (error) {
      console.error('Failed to load sessions:', error);
      this.sessions = [];
    }
  }

  async reloadKnownProjects() {
    try {
      this.knownProjects = (await invoke('known_projects')) ?? [];
    } catch {
      this.knownProjects = [];
    }
  }

  async select(id) {
    // The header and the sidebar show the row at once. The selection itself (its terminal,
    // panels and loads) lands once that frame is on screen: work started while it is being
    // drawn holds it back.
    this.selecting = id;
    const onScreen = afterNextFrameShown();
    const answer = await this.#seq.run(
      'select',
      id,
      () => id,
      async () => {
        const session = await invoke('get_session', { sessionId: id });
        await onScreen;
        return session;
      },
    );
    if (answer.stale) return;
    this.selecting = null;
    if (!answer.ok) {
      console.error('Failed to load session:', answer.error);
      this.errorLine = `Error loading session: ${answer.error}`;
      return;
    }
    this.selectedInfo = answer.value[0];
    this.setSelected(answer.value[0].session_id);
  }

  // Whether the project is a git repository. A folder that is not is worked in as it is,
  // without worktrees, and the page says so once when it becomes the project.
  checkGitRepo(project) {
    if (!project) return;
    invoke('is_git_repo').then(
      (answer) => {
        if (this.currentProject !== project) return;
        this.isGitRepo = answer === true;
        if (sayNotGit(project, this.isGitRepo)) {
          toast('info', this.#text('projects.notGit', { p: lastComponent(project) }));
        }
      },
      () => {
        if (this.currentProject === project) this.isGitRepo = false;
      },
    );
  }

  // Watches the session's folder; gives the function that stops watching it.
  watchWorktree(id) {
    if (!id) return undefined;
    const row = this.rows.find((r) => r.session_id === id);
    const stop = this.fleet.watch(id, Boolean(row?.branch));
    // The back end says once per watch when some folder is looked over on a timer instead.
    const stopPartial = listen('worktree:partial', ({ payload }) => {
      if (payload?.session_id !== id) return;
      toast('warn', this.#text('watch.partial', { f: lastComponent(payload.folder ?? '') }));
    });
    return () => {
      stopPartial();
      stop?.();
    };
  }

  // The branch a merge of the session would land on.
  loadMergeTarget(id) {
    this.mergeTarget = null;
    if (!id) return;
    this.#seq
      .run(
        'target',
        id,
        () => this.selected,
        () => invoke('session_merge_target', { sessionId: id }),
      )
      .then((a) => {
        if (!a.stale) this.mergeTarget = a.ok ? (a.value ?? null) : null;
      });
  }

  // The session's worktree folder and its open converge questions; a new session starts with
  // neither.
  loadStatus(id) {
    if (id !== this.#statusFor) {
      this.worktreePath = null;
      this.#statusFor = id;
    }
    this.converge.show(id, this.refresh);
    if (!id) return;
    const selected = () => this.selected;
    this.#seq
      .run('status', id, selected, () => invoke('get_worktree_status', { sessionId: id }))
      .then((a) => {
        if (!a.stale) this.worktreePath = a.ok ? (a.value?.path ?? null) : null;
      });
  }

  // The panel follows each new selection: open when there is something to review. A panel
  // stored with the layout holds for the first selection.
  followSelection(id) {
    if (!id && !this.#everSelected) return;
    this.#everSelected = true;
    if (this.#keepStoredPanel) {
      this.#keepStoredPanel = false;
      return;
    }
    const next = panelFor(
      this.rows.find((r) => r.session_id === id),
      this.snapshot !== null,
    );
    if (next !== undefined) this.setPanel(next);
  }

  // Picks a session when the visible rows change and none is asked for.
  autoSelect() {
    if (!this.snapshot || this.urlSession || this.creating) return;
    const pick = autoPick(this.visible, this.selected, lastSession.get() || null);
    if (pick) this.select(pick);
  }

  openGoal() {
    this.goalOpen = true;
    this.worktrees = [];
    invoke('list_worktrees').then(
      (list) => (this.worktrees = (list ?? []).filter((w) => !w.is_main)),
      () => (this.worktrees = []),
    );
  }

  async useProject(path) {
    try {
      const answer = await invoke('set_project_root', { path });
      await this.reloadKnownProjects();
      this.currentProject = answer ?? path;
      this.setSelected(null);
    } catch (error) {
      this.#fail('projects.title', error);
    }
  }

  async browseProject() {
    let path = null;
    try {
      path = await openFolder({ title: this.#text('projects.add') });
    } catch (error) {
      // A folder the picker cannot hand back as it is named is said, not opened in its place.
      console.error('Folder picker failed:', error);
      this.#fail('projects.title', error);
    }
    if (path) await this.useProject(path);
  }

  async createSession(goal, worktreePath) {
    this.goalOpen = false;
    this.errorLine = '';
    const text = String(goal ?? '').trim();
    const title = titleFor(text);
    this.creating = true;
    try {
      let id;
      try {
        const answer = await invoke('create_session', { title });
        id = answer.session.session_id;
        this.selectedInfo = answer.session;
      } catch (error) {
        console.error('could not create session:', error);
        this.#fail('sidebar.newSession', error);
        return;
      }
      this.setSelected(id);
      if (text) setGoal(id, text);
      if (this.chosenAgent !== null) {
        try {
          await invoke('set_session_agent', { sessionId: id, command: this.chosenAgent });
        } catch (error) {
          this.#fail('settings.agentCommand', error);
        }
        this.chosenAgent = null;
      }
      if (worktreePath) {
        try {
          await invoke('adopt_worktree', { sessionId: id, path: worktreePath });
        } catch (error) {
          this.#fail('worktree.isolate', error);
        }
      }
      await Promise.all([this.reloadSessions(), this.refreshRow(id)]);
      if (!text) this.renameRequest = id;
    } finally {
      this.creating = false;
    }
  }

  async rename(id, title) {
    this.errorLine = '';
    try {
      await invoke('update_session_title', { sessionId: id, title });
    } catch (error) {
      this.#fail('sidebar.rename', error);
    }
    await this.reloadSessions();
    await this.refreshRow(id);
  }

  async remove(id) {
    const row = this.rows.find((r) => r.session_id === id);
    const lines = row ? row.added + row.removed : 0;
    const question =
      lines > 0 ? this.#text('sidebar.deleteConfirmWork', { n: lines }) : this.#text('sidebar.deleteConfirm');
    const ignored = row?.branch ? await ignoredFiles(invoke, id) : null;
    const message = withLines(question, ignoredLine(this.#t.current, ignored));
    if (!(await confirm(message, { title: this.#text('sidebar.delete') }))) return;
    this.errorLine = '';
    const next = nextAfterDelete(this.rows, this.sessions, id);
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
      forgetReview(id);
      removeGoal(id);
      if (worktreeLeft !== null) {
        toast('warn', actionError(this.#t.current, 'sidebar.deleteWorktreeLeft', worktreeLeft));
      }
      if (this.selected === id) {
        if (next) await this.select(next);
        else this.setSelected(null);
      }
    } catch (error) {
      this.#fail('sidebar.delete', error);
    }
    this.deleting = null;
    await this.reloadSessions();
  }

  async pickScope(path) {
    if (path === null) {
      this.scoped = false;
      return;
    }
    this.scoped = true;
    if (path === this.currentProject) return;
    try {
      const answer = await invoke('set_project_root', { path });
      this.currentProject = answer ?? path;
      this.setSelected(null);
      await this.reloadFleet();
    } catch (error) {
      this.#fail('projects.title', error);
    }
  }

  // Merge and discard share one busy flag, held from the question until the answer is in.
  async #worktreeAction(question, title, command, prefix, onDone) {
    const row = this.selectedRow;
    if (!row || this.busy) return;
    this.busy = true;
    try {
      if (!(await confirm(await question(row), title ? { title } : {}))) return;
      this.errorLine = '';
      const answer = await invoke(command, { sessionId: row.session_id });
      onDone?.(answer, row);
      this.refresh += 1;
      await this.refreshRow(row.session_id);
    } catch (error) {
      this.#fail(prefix, error);
    } finally {
      this.busy = false;
    }
  }

  merge() {
    const question = (row) => {
      const s = `+${row.added} −${row.removed}`;
      return this.mergeTarget
        ? this.#text('worktree.mergeConfirm', { b: this.mergeTarget, s })
        : this.#text('worktree.mergeConfirmUnknown', { s });
    };
    const merged = (r) =>
      toast(
        'success',
        this.#text('worktree.mergedInto', {
          b: r.base_branch,
          sha: String(r.base_before ?? '').slice(0, 8),
        }),
      );
    return this.#worktreeAction(
      question,
      this.#text('worktree.merge'),
      'merge_worktree',
      'worktree.merge',
      merged,
    );
  }

  // The question says what goes besides the changes: the terminal with its agent, and the
  // ignored files in the worktree.
  discard() {
    const question = async (row) => {
      const ignored = await ignoredFiles(invoke, row.session_id);
      return withLines(
        hasChanges(row)
          ? this.#text('worktree.discardConfirmWork', { n: changedLines(row) })
          : this.#text('worktree.discardConfirm'),
        this.#text('worktree.discardEndsTerminal'),
        ignoredLine(this.#t.current, ignored),
      );
    };
    // Its rounds and questions went with the worktree.
    const ended = (_, row) => this.converge.ended(row.session_id);
    return this.#worktreeAction(question, null, 'discard_worktree', 'worktree.discard', ended);
  }

  async renameBranch(name) {
    const row = this.selectedRow;
    if (!row || row.adopted) return;
    this.errorLine = '';
    try {
      await invoke('rename_session_branch', { sessionId: row.session_id, name });
      this.refresh += 1;
      await this.refreshRow(row.session_id);
    } catch (error) {
      this.#fail('worktree.renameBranch', error);
    }
  }

  async mergeConverged() {
    const ready = this.rows.filter((r) => r.state === 'converged' && hasChanges(r));
    if (ready.length === 0) return toast('info', this.#text('cmd.nothingToMerge'));
    const question = this.#text('cmd.mergeConfirm', { n: ready.length });
    if (!(await confirm(question, { title: this.#text('cmd.mergeConverged') }))) return;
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
    await Promise.all(ready.map((row) => this.refreshRow(row.session_id)));
    if (failed.length) {
      toast('warn', this.#text('cmd.mergePartial', { n: merged, f: failed.join(', ') }));
    } else toast('success', this.#text('cmd.mergeDone', { n: merged }));
  }

  async #cleanup(command, prefix, done) {
    this.errorLine = '';
    try {
      await done(await invoke(command));
    } catch (error) {
      this.#fail(prefix, error);
    }
  }

  // The palette's commands by id.
  #commandRuns = {
    new: () => this.openGoal(),
    fleet: () => navigate('/fleet'),
    projects: () => navigate('/projects'),
    decisions: () => navigate('/fleet?view=decisions'),
    terminal: () => this.setPanel(null),
    review: () => this.togglePanel(),
    settings: () => (this.settingsOpen = true),
    'set-density': () => (this.settingsOpen = true),
    'set-diff-font': () => (this.settingsOpen = true),
    'set-theme': () => (this.settingsOpen = true),
    'set-language': () => (this.settingsOpen = true),
    'set-model': () => (this.settingsOpen = true),
    'set-profile': () => (this.settingsOpen = true),
    shortcuts: () => (this.shortcutsOpen = true),
    'merge-converged': () => this.mergeConverged(),
    'clean-worktrees': () =>
      this.#cleanup('clean_orphan_worktrees', 'cmd.cleanWorktrees', async (r) => {
        toast('success', this.#text('cmd.cleanDone', { n: r.removed, k: r.kept_with_changes }));
        await this.reloadFleet();
      }),
    'clean-agents': () =>
      this.#cleanup('clean_orphan_agents', 'cmd.cleanAgents', (n) =>
        toast('success', this.#text('cmd.cleanAgentsDone', { n })),
      ),
    'prune-sessions': () =>
      this.#cleanup('prune_empty_sessions', 'cmd.pruneSessions', async (n) => {
        toast('success', this.#text('cmd.pruneDone', { n }));
        await this.reloadSessions();
        await this.reloadFleet();
      }),
    merge: () => this.merge(),
    discard: () => this.discard(),
  };

  runPaletteItem(item) {
    if (item.kind === 'session') this.select(item.id);
    else this.#commandRuns[item.id]?.();
  }

  // Closes every dialog; says whether one was open.
  closeOverlays() {
    const any = this.goalOpen || this.paletteOpen || this.shortcutsOpen || this.settingsOpen;
    this.goalOpen = false;
    this.paletteOpen = false;
    this.shortcutsOpen = false;
    this.settingsOpen = false;
    return any;
  }

  // The dialog passes the profile always (null clears it) and the model only when one is typed.
  /** @param {{ profile?: string | null, model?: string }} [settings] */
  async saveSettings({ profile, model } = {}) {
    const request = {};
    if (profile !== undefined) request.claude_profile = profile;
    if (model) request.claude_model = model;
    try {
      this.config = await invoke('update_config', { request });
    } catch (error) {
      this.errorLine = `Error saving settings: ${error}`;
      throw error;
    }
  }

  // The terminal found its working folder: a session without a branch may have one now.
  workdirFound() {
    if (this.selectedRow && !this.selectedRow.branch) {
      this.refresh += 1;
      this.refreshRow(this.selectedRow.session_id);
    }
  }

  async fix(findings) {
    if (!this.selected || !findings?.length) return;
    try {
      const route = await invoke('fix_finding', { sessionId: this.selected, findings });
      if (route === 'agent-busy') toast('info', this.#text('diff.agentBusy'));
      else if (route === 'handed-to-agent') toast('info', this.#text('diff.fixHandedOff'));
      else {
        this.refresh += 1;
        await this.refreshRow(this.selected);
      }
    } catch (error) {
      this.#fail('diff.fixThis', error);
    }
  }

  async decide(fingerprint, decision) {
    if (!this.selected) return;
    const id = this.selected;
    try {
      await invoke('decide_converge_finding', {
        sessionId: id,
        fingerprint,
        decision,
        reason: null,
      });
      this.converge.decided(id, fingerprint);
      await this.refreshRow(id);
    } catch (error) {
      this.#fail('tab.decisions', error);
    }
  }
}
