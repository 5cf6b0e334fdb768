// projectList.svelte.js: the projects view's cards (every project the host knows or a session
// names, in the order chosen) and what a card or the add button does with them.
import { fromStore } from 'svelte/store';
import { fleet as pageFleet } from '../../lib/fleet.svelte.js';
import { invoke, openFolder } from '../../lib/host.js';
import { navigate } from '../../lib/router.js';
import { language } from '../../lib/stores.js';
import { groupProjects, sortProjects } from './projects.js';

export class ProjectList {
  #language = fromStore(language);

  // The cards wait for the fleet's first answer (or failure).
  loaded = $state(false);
  current = $state(null);
  known = $state([]);
  sort = $state('changed');
  error = $state(null);

  groups = $derived(
    sortProjects(groupProjects(this.fleet.rows, this.known), this.sort, this.#language.current),
  );

  // The page's one fleet in the view, one of its own in a test.
  constructor(fleet = pageFleet) {
    this.fleet = fleet;
  }

  // Holds the fleet while the view is shown, each card summing its sessions' line counts, and
  // reads the projects; gives the function that lets go.
  connect() {
    const release = this.fleet.attach({ counts: true });
    this.load();
    return release;
  }

  // The fleet as the view was entered, or read again after a project was added.
  async load(again = false) {
    const [, project, projects] = await Promise.all([
      again ? this.fleet.reload() : this.fleet.ready(),
      invoke('get_current_project').catch(() => null),
      invoke('known_projects').catch(() => []),
    ]);
    this.current = project;
    this.known = Array.isArray(projects) ? projects : [];
    this.loaded = true;
  }

  // Makes the card's project the current one and goes to the cockpit.
  async choose(group) {
    try {
      await invoke('set_project_root', { path: group.path });
      navigate('/');
    } catch (err) {
      this.error = String(err);
    }
  }

  // Adds a folder picked under `title`, which becomes the current project.
  async add(title) {
    try {
      const path = await openFolder({ title });
      if (!path) return;
      await invoke('set_project_root', { path });
      this.error = null;
      await this.load(true);
    } catch (err) {
      this.error = String(err);
    }
  }
}
