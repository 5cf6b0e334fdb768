import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import ProjectsView from './ProjectsView.svelte';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
});
const text = (key, values) => fill(get(t)(key), values);

describe('ProjectsView', () => {
  it('shows every project, a known one without sessions, six chips and the rest as more', async () => {
    const rows = Array.from({ length: 8 }, (_, i) => fleetRow(`s${i}`, { title: `Job ${i}` }));
    host = mockHost({
      fleet_state: fleet(rows),
      get_current_project: '/work/proj',
      known_projects: ['/work/proj', '/work/empty'],
      set_project_root: null,
    });
    render(ProjectsView);
    await until(() => screen.getByText(text('projects.count', { n: 2 })));
    expect(screen.getByText(`⧉ ${text('projects.sessions', { n: 0 })}`)).toBeTruthy();
    expect(screen.getByText(text('projects.more', { n: 2 }))).toBeTruthy();
    expect(screen.queryByText('Job 6')).toBeNull();
    expect(screen.getByText(text('projects.current'))).toBeTruthy();
    await fireEvent.click(document.querySelector('[data-path="/work/empty"]'));
    await until(() => host.commands('set_project_root').length === 1);
    expect(host.commands('set_project_root')[0].args).toEqual({ path: '/work/empty' });
  });

  it('adds a picked folder and shows a failure inline', async () => {
    host = mockHost({
      fleet_state: fleet([]),
      get_current_project: null,
      known_projects: [],
      'shell:open_folder': '/work/new',
      set_project_root: () => {
        throw 'Path does not exist: /work/new';
      },
    });
    render(ProjectsView);
    await until(() => screen.getByText(text('projects.empty')));
    await fireEvent.click(screen.getByText(`+ ${text('projects.add')}`));
    await until(() => screen.getByRole('alert').textContent === 'Path does not exist: /work/new');
  });
});
