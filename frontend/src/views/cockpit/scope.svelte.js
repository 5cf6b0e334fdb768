// scope.svelte.js: the project the cockpit works in, the projects it knows, and whether the
// sidebar shows only the current project's sessions.
import { toast } from '../../lib/activity.js';
import { invoke, openFolder } from '../../lib/host.js';
import { lastComponent } from '../../lib/paths.js';
import { text } from './errorLine.svelte.js';
import { sayNotGit } from './projectNotice.js';
import { projectOptions, scopeRows } from './rows.js';

export class ProjectScope {
  current = $state(null);
  scoped = $state(true);
  known = $state([]);
  isGitRepo = $state(false);

  visible = $derived(scopeRows(this.fleet.rows, this.scoped, this.current));
  visibleKey = $derived(this.visible.map((r) => r.session_id).join('\n'));
  // The current project is always an option, even before it is remembered or has a session.
  projects = $derived(
    projectOptions(this.fleet.rows, this.current ? [this.current, ...this.known] : this.known),
  );

  // `switched` runs when another project becomes the current one.
  constructor(fleet, errors, switched = () => {}) {
    this.fleet = fleet;
    this.errors = errors;
    this.switched = switched;
  }

  loadCurrent() {
    return invoke('get_current_project').then(
      (p) => (this.current = p ?? null),
      () => (this.current = null),
    );
  }

  async reloadKnown() {
    try {
      this.known = (await invoke('known_projects')) ?? [];
    } catch {
      this.known = [];
    }
  }

  // Whether the project is a git repository. A folder that is not is worked in as it is,
  // without worktrees, and the page says so once when it becomes the project.
  checkGitRepo(project) {
    if (!project) return;
    invoke('is_git_repo').then(
      (answer) => {
        if (this.current !== project) return;
        this.isGitRepo = answer === true;
        if (sayNotGit(project, this.isGitRepo)) {
          toast('info', text('projects.notGit', { p: lastComponent(project) }));
        }
      },
      () => {
        if (this.current === project) this.isGitRepo = false;
      },
    );
  }

  async use(path) {
    try {
      const answer = await invoke('set_project_root', { path });
      await this.reloadKnown();
      this.current = answer ?? path;
      this.switched();
    } catch (error) {
      this.errors.fail('projects.title', error);
    }
  }

  async browse() {
    let path = null;
    try {
      path = await openFolder({ title: text('projects.add') });
    } catch (error) {
      // A folder the picker cannot hand back as it is named is said, not opened in its place.
      console.error('Folder picker failed:', error);
      this.errors.fail('projects.title', error);
    }
    if (path) await this.use(path);
  }

  // The sidebar's scope: a project (which becomes the current one) or every project (null).
  async pick(path) {
    if (path === null) {
      this.scoped = false;
      return;
    }
    this.scoped = true;
    if (path === this.current) return;
    try {
      const answer = await invoke('set_project_root', { path });
      this.current = answer ?? path;
      this.switched();
      await this.fleet.reload();
    } catch (error) {
      this.errors.fail('projects.title', error);
    }
  }
}
