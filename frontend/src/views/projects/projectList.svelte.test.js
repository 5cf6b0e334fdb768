import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { Fleet } from '../../lib/fleet.svelte.js';
import { navigate, route } from '../../lib/router.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import { ProjectList } from './projectList.svelte.js';

let host;
let release;
afterEach(() => {
  release?.();
  host?.restore();
  navigate('/', { replace: true });
});

// The projects of a fleet of the rows, read as the view reads them when it is entered.
async function listOver(rows, answers = {}) {
  host = mockHost({
    fleet_state: () => fleet(rows),
    get_current_project: '/work/proj',
    known_projects: ['/work/empty', '/work/proj'],
    set_project_root: null,
    watch_worktree: null,
    unwatch_worktree: null,
    ...answers,
  });
  const list = new ProjectList(new Fleet());
  release = list.connect();
  await until(() => list.loaded);
  return list;
}

describe('ProjectList', () => {
  it('groups the known projects and the rows, sorted as chosen, and opens a chosen one', async () => {
    const rows = [fleetRow('a'), fleetRow('b'), fleetRow('c', { repo: 'far', repo_path: '/work/far' })];
    const list = await listOver(rows);
    expect([list.loaded, list.current]).toEqual([true, '/work/proj']);
    const order = () => list.groups.map((g) => [g.path, g.rows.length]);
    expect(order()).toEqual([
      ['/work/proj', 2],
      ['/work/far', 1],
      ['/work/empty', 0],
    ]);
    list.sort = 'visited';
    expect(order().map(([path]) => path)).toEqual(['/work/proj', '/work/far', '/work/empty']);
    navigate('/projects', { replace: true });
    await list.choose(list.groups[1]);
    expect(host.commands('set_project_root')[0].args).toEqual({ path: '/work/far' });
    expect(get(route).path).toBe('/');
  });

  it.each([
    [
      'a host that cannot answer',
      { get_current_project: () => Promise.reject('x'), known_projects: () => Promise.reject('y') },
    ],
    ['an answer that is no list', { get_current_project: null, known_projects: { not: 'a list' } }],
  ])('reads no project from %s', async (_, answers) => {
    const list = await listOver([], answers);
    expect([list.loaded, list.current, list.known, list.groups]).toEqual([true, null, [], []]);
  });

  it('adds a picked folder and reads the fleet again, and keeps the reason of a refusal', async () => {
    const rows = [];
    const list = await listOver(rows, {
      'shell:open_folder': ({ title }) => `/work/${title}`,
      set_project_root: ({ path }) => {
        if (path === '/work/gone') throw 'Path does not exist: /work/gone';
        rows.push(fleetRow('n', { repo: 'new', repo_path: path }));
        return path;
      },
    });
    await list.add('new');
    expect(list.error).toBeNull();
    expect(list.groups.map((g) => g.path)).toContain('/work/new');
    expect(host.commands('fleet_state')).toHaveLength(2);
    await list.add('gone');
    expect(list.error).toBe('Path does not exist: /work/gone');
    // A picker closed without a folder changes nothing.
    host.answers['shell:open_folder'] = null;
    await list.add('nothing');
    expect(host.commands('set_project_root')).toHaveLength(2);
  });
});
