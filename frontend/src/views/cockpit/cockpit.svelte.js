// cockpit.svelte.js: the cockpit's model, composed of one model per concept (the selection, the
// project scope, the layout and its dialogs, the session's life, the worktree's actions) over the
// page's fleet and converge state. It owns its wiring: connect() holds the loads that follow the
// selection, the events and the keys for as long as the view is shown, so the view only lays out.
import { fromStore } from 'svelte/store';
import { untrack } from 'svelte';
import { agentCommands, resolve as resolveAgent } from '../../lib/agentCommands.js';
import { barCounts } from '../../lib/counts.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { invoke } from '../../lib/host.js';
import { navigate, removeQuery } from '../../lib/router.js';
import { bindKeys, matchCombo } from '../../lib/shortcuts.js';
import { ConvergeModel } from './convergeState.svelte.js';
import { COMMANDS } from './palette.js';
import { ErrorLine } from './errorLine.svelte.js';
import { Layout } from './layout.svelte.js';
import { ProjectScope } from './scope.svelte.js';
import { Selection } from './selection.svelte.js';
import { SessionActions } from './sessions.svelte.js';
import { WorktreeActions } from './worktree.svelte.js';

export class Cockpit {
  #commands = fromStore(agentCommands);

  config = $state(null);

  paneSession = $derived(this.selection.id === this.sessions.deleting ? null : this.selection.id);
  counts = $derived(barCounts(this.fleet.rows));
  terminalCommand = $derived(
    this.selection.row?.agent_command ??
      resolveAgent(this.#commands.current, this.selection.row?.repo_path ?? null),
  );

  // The fleet's rows and the selected session's converge state: the page's own in the view,
  // models of their own in a test.
  constructor(fleet = new Fleet(), converge = new ConvergeModel()) {
    this.fleet = fleet;
    this.converge = converge;
    this.errors = new ErrorLine();
    this.selection = new Selection(fleet, converge, this.errors);
    this.scope = new ProjectScope(fleet, this.errors, () => this.selection.set(null));
    this.layout = new Layout();
    this.sessions = new SessionActions(fleet, this.selection, this.scope, this.errors);
    this.worktree = new WorktreeActions(fleet, this.selection, converge, this.errors, this.sessions);
  }

  // Follows the page while the view is shown, starting with the page's address (`?session=`,
  // `?settings=`, `?palette=`); gives the function that lets go of it all.
  connect(params = new URLSearchParams()) {
    const stopEffects = $effect.root(() => this.#follow());
    // The fleet follows the events and every session's files while the view is there; so does
    // the selected session's converge state.
    const stops = [this.fleet.attach(), this.converge.attach(), ...this.#bindKeys()];
    this.#start(params);
    return () => {
      stopEffects();
      for (const stop of stops) stop();
    };
  }

  // Each load follows what it reads here; the models' own reads do not count.
  #follow() {
    const { scope, selection } = this;
    $effect(() => {
      const project = scope.current;
      untrack(() => scope.checkGitRepo(project));
    });
    // The selected session's folder is watched while it is selected, whether or not its panel is
    // open and whether or not it has a worktree yet (the fleet watches every worktree).
    $effect(() => {
      const id = selection.id;
      return untrack(() => selection.watchFolder(id));
    });
    $effect(() => {
      const id = selection.id;
      untrack(() => selection.loadMergeTarget(id));
    });
    $effect(() => {
      const id = selection.id;
      const refresh = this.worktree.refresh;
      untrack(() => selection.loadStatus(id, refresh));
    });
    $effect(() => {
      const id = selection.id;
      untrack(() => this.layout.followSelection(id, selection.row, this.fleet.snapshot !== null));
    });
    // A session is picked when the visible rows change and none is asked for.
    $effect(() => {
      scope.visibleKey;
      untrack(() => {
        if (!this.sessions.creating) selection.autoSelect(scope.visible);
      });
    });
  }

  #bindKeys() {
    const { layout } = this;
    const stop = bindKeys({
      newSession: () => this.openGoal(),
      toggleSidebar: () => layout.toggleRail(),
      togglePanel: () => layout.togglePanel(),
      openSettings: () => (layout.settingsOpen = true),
      showShortcuts: () => (layout.shortcutsOpen = true),
      commandPalette: () => (layout.paletteOpen = true),
      fleet: () => navigate('/fleet'),
      projects: () => navigate('/projects'),
    });
    // Escape only claims the key when it closes something, so the terminal still gets it.
    const onEscape = (/** @type {KeyboardEvent} */ e) => {
      if (matchCombo(e, 'escape') && layout.closeOverlays()) e.preventDefault();
    };
    window.addEventListener('keydown', onEscape);
    return [stop, () => window.removeEventListener('keydown', onEscape)];
  }

  // The first loads.
  #start(params) {
    this.selection.urlSession = params.get('session') || null;
    (async () => {
      try {
        this.config = await invoke('initialize');
      } catch (error) {
        this.errors.say(`Initialization error: ${error}`);
        this.layout.settingsOpen = true;
      }
      this.scope.loadCurrent();
      if (this.selection.urlSession) this.selection.select(this.selection.urlSession);
      if (params.get('settings')) this.layout.settingsOpen = true;
      if (params.get('palette')) this.layout.paletteOpen = true;
      removeQuery('settings', 'palette');
    })();
    this.scope.reloadKnown();
    this.sessions.reloadSessions();
    this.sessions.loadAgents();
  }

  openGoal() {
    this.layout.goalOpen = true;
    // Profiles and agent CLIs come and go while the page is open: each opening asks again.
    this.sessions.loadAgents();
    this.sessions.loadWorktrees();
  }

  createSession(goal, worktreePath) {
    this.layout.goalOpen = false;
    return this.sessions.create(goal, worktreePath);
  }

  runPaletteItem(item) {
    if (item.kind === 'session') this.selection.select(item.id);
    else COMMANDS.find((c) => c.id === item.id)?.run(this);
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
      this.errors.say(`Error saving settings: ${error}`);
      throw error;
    }
  }
}
