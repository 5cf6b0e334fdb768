import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { ErrorLine } from './errorLine.svelte.js';
import { forgetProjectNotice } from './projectNotice.js';
import { ProjectScope } from './scope.svelte.js';
import { fleet, fleetRow, mockHost, until } from './testing.js';

const text = (key, values) => fill(get(t)(key), values);

let host;
afterEach(() => host?.restore());

// A scope over a fleet of the rows whose current project the host names, nothing mounted.
async function scopeOver(rows, answers = {}) {
  host = mockHost({
    fleet_state: fleet(rows),
    get_current_project: '/work/proj',
    known_projects: ['/work/proj'],
    is_git_repo: true,
    ...answers,
  });
  const fleetModel = new Fleet();
  await fleetModel.reload();
  const errors = new ErrorLine();
  let switches = 0;
  const scope = new ProjectScope(fleetModel, errors, () => (switches += 1));
  await scope.loadCurrent();
  return { scope, errors, fleetModel, switches: () => switches };
}

// Checks the current project as the cockpit does when it becomes the project.
function check(scope) {
  scope.checkGitRepo(scope.current);
  return scope;
}

describe('a project that is no git repository', () => {
  it('is named once when it becomes the project, however often the view mounts', async () => {
    forgetProjectNotice();
    const { scope, fleetModel, errors } = await scopeOver([fleetRow('a')], {
      is_git_repo: false,
      get_current_project: '/w/notes',
    });
    const notices = () => get(toasts).filter((m) => m.message === text('projects.notGit', { p: 'notes' }));
    check(scope);
    await until(() => notices().length === 1);
    // Each mount is a cockpit of its own, with a scope of its own.
    const again = new ProjectScope(fleetModel, errors);
    await again.loadCurrent();
    check(again);
    await until(() => host.commands('is_git_repo').length === 2);
    await new Promise((r) => setTimeout(r, 20));
    expect(notices().length).toBe(1);
  });

  it('says nothing of a git repository', async () => {
    forgetProjectNotice();
    const { scope } = await scopeOver([fleetRow('a')], { get_current_project: '/w/repo' });
    check(scope);
    await until(() => host.commands('is_git_repo').length === 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(get(toasts).some((m) => m.message === text('projects.notGit', { p: 'repo' }))).toBe(false);
    expect(scope.isGitRepo).toBe(true);
  });
});

describe('ProjectScope', () => {
  it('says why the picker could not hand back a folder, and switches to nothing', async () => {
    const refusal = "The folder's name is not valid UTF-8, so it cannot be opened as a project: caf\ufffd";
    const { scope, errors } = await scopeOver([fleetRow('a')], {
      set_project_root: ({ path }) => path,
      'shell:open_folder': () => {
        throw refusal;
      },
    });
    await scope.browse();
    expect(host.calls.find((c) => c.op === 'open_folder').params).toEqual({ title: text('projects.add') });
    expect(errors.text).toContain(`${text('projects.title')}: ${refusal}`);
    expect(host.commands('set_project_root')).toEqual([]);
  });

  it("shows every project's rows, or one project's, which becomes the current one", async () => {
    const rows = [fleetRow('a'), fleetRow('far', { repo: 'other', repo_path: '/work/other' })];
    const { scope, switches } = await scopeOver(rows, { set_project_root: ({ path }) => path });
    const visible = () => scope.visible.map((r) => r.session_id);
    expect(visible()).toEqual(['a']);
    expect(scope.projects.map((p) => p.path)).toEqual(['/work/proj', '/work/other']);
    await scope.pick(null);
    expect(visible()).toEqual(['a', 'far']);
    await scope.pick('/work/other');
    expect(host.commands('set_project_root')[0].args).toEqual({ path: '/work/other' });
    expect([scope.current, switches()]).toEqual(['/work/other', 1]);
    expect(visible()).toEqual(['far']);
    // The current project again: nothing to switch.
    await scope.pick('/work/other');
    expect([host.commands('set_project_root').length, switches()]).toEqual([1, 1]);
  });

  it('keeps the project it has when the host refuses another, and says why', async () => {
    const { scope, errors, switches } = await scopeOver([fleetRow('a')], {
      set_project_root: () => {
        throw 'Path does not exist: /work/gone';
      },
    });
    await scope.use('/work/gone');
    expect(errors.text).toBe(`${text('projects.title')}: Path does not exist: /work/gone`);
    expect([scope.current, switches()]).toEqual(['/work/proj', 0]);
  });
});
