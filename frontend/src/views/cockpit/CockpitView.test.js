import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { agentCommands } from '../../lib/agentCommands.js';
import { fleet as pageFleet } from '../../lib/fleet.svelte.js';
import CockpitView from './CockpitView.svelte';
import { ADJECTIVES, ANIMALS } from './goals.js';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, sessionInfo, until } from './testing.js';

// Each test mounts its own component.
afterEach(cleanup);

const text = (key, values) => fill(get(t)(key), values);

// Answers for a cockpit over the given rows; the store knows every row's session.
function cockpitAnswers(rows, extra = {}) {
  const state = { rows: [...rows] };
  return {
    state,
    initialize: { claude_profile: null, claude_model: null },
    is_git_repo: true,
    get_current_project: '/work/proj',
    known_projects: ['/work/proj'],
    claude_profiles: [{ id: 'default', config_dir: '/home/u/.claude' }],
    installed_agents: ['claude', 'codex'],
    fleet_state: () => fleet(state.rows),
    list_sessions: () => ({
      sessions: state.rows.map((r) => sessionInfo(r.session_id, r.title)),
      has_more: false,
    }),
    get_session: ({ sessionId }) => {
      const row = state.rows.find((r) => r.session_id === sessionId);
      if (!row) throw `Session not found: ${sessionId}`;
      return [sessionInfo(row.session_id, row.title), []];
    },
    session_merge_target: 'main',
    get_worktree_status: ({ sessionId }) => ({
      session_id: sessionId,
      branch: `tolva/session-${sessionId}`,
      path: `/home/u/.tolva/worktrees/proj/${sessionId}`,
      changed_files: 0,
    }),
    get_converge_state: { enabled: false, running: false, queue: [], rows: [] },
    ...extra,
  };
}

let host;
afterEach(() => {
  host?.restore();
  localStorage.clear();
  window.history.replaceState(null, '', '/');
});

const selectedRowId = () => document.querySelector('.row.selected')?.dataset.session ?? null;

describe('mount and automatic selection', () => {
  it('asks the back end for everything it shows at start', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    const asked = new Set(host.calls.map((c) => c.cmd));
    for (const cmd of [
      'initialize',
      'is_git_repo',
      'get_current_project',
      'known_projects',
      'claude_profiles',
      'installed_agents',
      'fleet_state',
      'get_session',
      'session_merge_target',
      'get_worktree_status',
      'get_converge_state',
    ])
      expect(asked, cmd).toContain(cmd);
  });

  it.each([
    ['the last selected session', 'c', 'c'],
    ['else the first row with a branch', 'gone', 'b'],
  ])('selects %s', async (_name, stored, picked) => {
    localStorage.setItem('tv-last-session', stored);
    const rows = [fleetRow('a', { branch: null }), fleetRow('b'), fleetRow('c')];
    host = mockHost(cockpitAnswers(rows));
    render(CockpitView);
    await until(() => selectedRowId() === picked);
    expect(localStorage.getItem('tv-last-session')).toBe(picked);
  });

  it('selects the first row when none has a branch', async () => {
    const rows = [fleetRow('a', { branch: null }), fleetRow('b', { branch: null })];
    host = mockHost(cockpitAnswers(rows));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
  });

  it('opens settings from the address and removes the key', async () => {
    window.history.replaceState(null, '', '/?settings=1&palette=1');
    host = mockHost(cockpitAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => screen.getByTestId('palette'));
    await until(() => screen.getByTestId('settings-dialog'));
    expect(window.location.pathname + window.location.search).toBe('/');
  });

  it('shows the initialization error on failure', async () => {
    host = mockHost(
      cockpitAnswers([], {
        initialize: () => {
          throw 'config.toml: bad value';
        },
      }),
    );
    render(CockpitView);
    const line = await until(() => screen.getByTestId('error-line'));
    expect(line.textContent).toContain('Initialization error: config.toml: bad value');
  });

  it("reads the named session's row again on converge and stream events, not the fleet", async () => {
    host = mockHost(cockpitAnswers([fleetRow('a'), fleetRow('b')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    const snapshots = host.commands('fleet_state').length;
    for (const [i, event] of ['converge:round', 'converge:done', 'stream:done', 'stream:error'].entries()) {
      host.answers.state.rows[1] = fleetRow('b', { title: `Arrived by ${event}` });
      host.emit(event, { session_id: 'b' });
      await until(() => host.commands('fleet_row').length === i + 1);
      await until(() => screen.getByText(`Arrived by ${event}`));
    }
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['b', 'b', 'b', 'b']);
    expect(host.commands('fleet_state')).toHaveLength(snapshots);
  });
});

describe('creating sessions', () => {
  async function openDialog() {
    await fireEvent.keyDown(window, { key: 'n', code: 'KeyN', ctrlKey: true });
    return until(() => screen.getByTestId('goal-dialog'));
  }

  it('names an empty goal by an adjective and an animal and opens its rename field', async () => {
    const answers = cockpitAnswers([fleetRow('a')], {
      create_session: ({ title }) => {
        answers.state.rows.unshift(fleetRow('new', { title, branch: null }));
        return { session: sessionInfo('new', title) };
      },
    });
    host = mockHost(answers);
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await openDialog();
    const field = screen.getByPlaceholderText(text('goal.placeholder'));
    await fireEvent.keyDown(field, { key: 'Enter', code: 'Enter', ctrlKey: true });
    const [call] = host.commands('create_session');
    const [adjective, animal] = call.args.title.split('-');
    expect(ADJECTIVES).toContain(adjective);
    expect(ANIMALS).toContain(animal);
    const rename = await until(() => document.querySelector('input[data-rename]'));
    expect(rename.value).toBe(call.args.title);
    expect(document.activeElement).toBe(rename);
    expect([rename.selectionStart, rename.selectionEnd]).toEqual([0, call.args.title.length]);
    expect(localStorage.getItem('tv-last-session')).toBe('new');
  });

  it('titles from the goal, sets the chosen agent, adopts the chosen worktree, then opens that agent there', async () => {
    const answers = cockpitAnswers([fleetRow('a')], {
      list_worktrees: [
        { path: '/work/proj', branch: 'main', is_main: true, detached: false },
        { path: '/work/proj-feature', branch: 'feature/x', is_main: false, detached: false },
      ],
      create_session: ({ title }) => ({ session: sessionInfo('g1', title) }),
      set_session_agent: ({ sessionId, command }) => {
        answers.state.rows.unshift(fleetRow(sessionId, { agent_command: command }));
      },
      adopt_worktree: '/work/proj-feature',
      ensure_session_workdir: '/work/proj-feature',
      agent_status: { attached: false, persisted: false, tmux: true },
      pty_alive: false,
      pty_open: null,
      pty_resize: null,
      home_dir: '/home/u',
    });
    host = mockHost({ ...answers, agent_commands: {} });
    await agentCommands.hydrate();
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await openDialog();
    const goal = 'Port the parser to the new grammar and keep every test green while doing it';
    await fireEvent.input(screen.getByPlaceholderText(text('goal.placeholder')), {
      target: { value: goal },
    });
    await fireEvent.click(await until(() => screen.getByTestId('goal-agent')));
    await fireEvent.click(screen.getByRole('option', { name: /codex/ }));
    await fireEvent.click(await until(() => screen.getByTestId('goal-worktree')));
    await fireEvent.click(screen.getByRole('option', { name: /feature\/x/ }));
    await fireEvent.click(screen.getByTestId('goal-start'));
    // The new session's terminal opens once its choices are stored and its row is in, with no
    // pause: the agent chosen, in the worktree adopted.
    await until(() => host.commands('pty_open').length === 1);
    const order = host.calls
      .map((c) => c.cmd)
      .filter((c) =>
        [
          'create_session',
          'set_session_agent',
          'adopt_worktree',
          'ensure_session_workdir',
          'pty_open',
        ].includes(c),
      );
    expect(order).toEqual([
      'create_session',
      'set_session_agent',
      'adopt_worktree',
      'ensure_session_workdir',
      'ensure_session_workdir',
      'pty_open',
    ]);
    expect(host.commands('pty_open')[0].args).toMatchObject({
      sessionId: 'g1',
      cwd: '/work/proj-feature',
      command: 'codex',
    });
    expect(host.commands('create_session')[0].args.title).toBe(
      'Port the parser to the new grammar and keep every test…',
    );
    expect(host.commands('set_session_agent')[0].args).toEqual({ sessionId: 'g1', command: 'codex' });
    expect(host.commands('adopt_worktree')[0].args).toEqual({
      sessionId: 'g1',
      path: '/work/proj-feature',
    });
    expect(JSON.parse(localStorage.getItem('tv-session-goals'))).toEqual({ g1: goal });
  });

  it('always offers a plain shell, and the agents as they are when the dialog opens', async () => {
    const answers = cockpitAnswers([fleetRow('a')], { claude_profiles: [], installed_agents: [] });
    host = mockHost(answers);
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await openDialog();
    await fireEvent.click(await until(() => screen.getByTestId('goal-agent')));
    const shell = new RegExp(text('goal.agentShell'));
    expect(screen.getByRole('option', { name: shell })).toBeTruthy();
    expect(screen.queryByRole('option', { name: /claude-work/ })).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape', code: 'Escape' });
    await until(() => !screen.queryByTestId('goal-dialog'));

    // A profile appears while the page is open.
    answers.claude_profiles = [{ id: 'work', config_dir: '/home/u/.claude-work' }];
    await openDialog();
    await fireEvent.click(await until(() => screen.getByTestId('goal-agent')));
    await until(() => screen.getByRole('option', { name: /claude-work/ }));
    expect(screen.getByRole('option', { name: shell })).toBeTruthy();
  });

  it('puts a failed create in the error line under its action', async () => {
    host = mockHost(
      cockpitAnswers([], {
        create_session: () => {
          throw 'disk full';
        },
      }),
    );
    render(CockpitView);
    await openDialog();
    await fireEvent.click(screen.getByTestId('goal-start'));
    const line = await until(() => screen.getByTestId('error-line'));
    expect(line.textContent).toContain(`${text('sidebar.newSession')}: disk full`);
  });
});

describe('deleting', () => {
  function deleteAnswers(rows) {
    const answers = cockpitAnswers(rows, {
      pty_end: null,
      discard_worktree: null,
      delete_session: ({ sessionKey }) => {
        answers.state.rows = answers.state.rows.filter((r) => r.session_id !== sessionKey);
        return null;
      },
    });
    return answers;
  }

  async function pressDelete(id) {
    const row = document.querySelector(`.row[data-session="${id}"]`);
    await fireEvent.click(row.querySelector('.delete'));
  }

  it('deleting the last session clears the selection and the stored one', async () => {
    host = mockHost(deleteAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    host.answerConfirm(true);
    await pressDelete('a');
    await until(() => screen.getByText(text('session.none')));
    expect(localStorage.getItem('tv-last-session')).toBeNull();
  });
});

describe('merge and discard', () => {
  it('asks the two-line question with the target and the lines', async () => {
    host = mockHost(
      cockpitAnswers([fleetRow('a', { added: 10, removed: 2 })], {
        merge_worktree: {
          branch: 'tolva/session-a',
          base_branch: 'main',
          base_before: '0123456789abcdef',
          summary: '',
        },
      }),
    );
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await until(() => screen.getByTestId('merge').textContent.includes('main'));
    host.answerConfirm(true);
    await fireEvent.click(screen.getByTestId('merge'));
    await until(() => host.commands('merge_worktree').length === 1);
    expect(host.prompts[0]).toEqual({
      message:
        "Merge this session's branch into main?\n\n+10 −2. This commits the worktree and writes to main.",
      title: text('worktree.merge'),
    });
    await until(() => get(toasts).some((m) => m.message === 'Merged into main — was at 01234567'));
  });

  it('names the hooks the merge runs, the open questions and the hooks that did not run', async () => {
    const question = (n) => ({ fingerprint: `q${n}`, question: `Question ${n}?` });
    host = mockHost(
      cockpitAnswers([fleetRow('a', { added: 3, removed: 1 })], {
        merge_hooks: { will_run: ['.githooks/pre-commit', '.githooks/post-merge'], not_run: [] },
        get_converge_state: {
          enabled: true,
          running: false,
          rows: [],
          queue: [1, 2, 3, 4, 5, 6, 7].map(question),
        },
        merge_worktree: {
          branch: 'tolva/session-a',
          base_branch: 'main',
          base_before: '0123456789abcdef',
          summary: '',
          hooks_not_run: ['.githooks/pre-commit'],
        },
      }),
    );
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await until(() => screen.getByTestId('merge').textContent.includes('main'));
    host.answerConfirm(true);
    await fireEvent.click(screen.getByTestId('merge'));
    await until(() => host.commands('merge_worktree').length === 1);
    expect(host.commands('merge_hooks')[0].args).toEqual({ sessionId: 'a' });
    expect(host.prompts[0].message).toBe(
      [
        text('worktree.mergeConfirm', { b: 'main', s: '+3 −1' }),
        text('worktree.mergeHooks', { f: '.githooks/pre-commit, .githooks/post-merge' }),
        [
          text('worktree.mergeQuestions', { n: 7 }),
          ...[1, 2, 3, 4, 5].map((n) => `• Question ${n}?`),
          text('worktree.mergeMoreQuestions', { n: 2 }),
        ].join('\n'),
      ].join('\n\n'),
    );
    await until(() =>
      get(toasts).some((m) => m.message === text('worktree.hooksNotRun', { f: '.githooks/pre-commit' })),
    );
  });

  it('says a conflict was undone in the words of the page, naming its files', async () => {
    host = mockHost(
      cockpitAnswers([fleetRow('a', { added: 1 })], {
        merge_hooks: { will_run: [], not_run: ['.githooks/pre-commit'] },
        merge_worktree: () => {
          throw "the merge into main conflicts in 2 file(s) and was undone, so main is as it was; to go on, merge main into the session's branch in its worktree, resolve the conflicts there and merge again\nREADME.md\nsrc/a.js";
        },
      }),
    );
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    host.answerConfirm(true);
    await fireEvent.click(await until(() => screen.getByTestId('merge')));
    const line = await until(() => screen.getByTestId('error-line'));
    expect(host.prompts[0].message).toContain(text('worktree.mergeNoHooks', { f: '.githooks/pre-commit' }));
    expect(line.textContent).toContain(
      `${text('worktree.merge')}: ${text('worktree.mergeConflict', { b: 'main', f: 'README.md, src/a.js' })}`,
    );
  });

  it('names the ignored files a discard and a delete would take, and how many more', async () => {
    host = mockHost(
      cockpitAnswers([fleetRow('a', { added: 2 })], {
        worktree_ignored_files: { files: ['.env', 'notes.local'], total: 5 },
      }),
    );
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    host.answerConfirm(false, false);
    await fireEvent.click(await until(() => screen.getByTestId('discard')));
    await until(() => host.prompts.length === 1);
    const files = text('worktree.ignoredFiles', {
      f: `.env, notes.local ${text('worktree.ignoredMore', { n: 3 })}`,
    });
    expect(host.prompts[0].message).toBe(
      [text('worktree.discardConfirmWork', { n: 2 }), text('worktree.discardEndsTerminal'), files].join(
        '\n\n',
      ),
    );
    expect(host.commands('worktree_ignored_files')[0].args).toEqual({ sessionId: 'a' });
    await fireEvent.click(document.querySelector(".row[data-session='a'] .delete"));
    await until(() => host.prompts.length === 2);
    expect(host.prompts[1].message).toBe([text('sidebar.deleteConfirmWork', { n: 2 }), files].join('\n\n'));
  });
});

describe('palette and scope', () => {
  it('finds a session scoped out of the sidebar by its title and selects it', async () => {
    const rows = [
      fleetRow('a'),
      fleetRow('far', { title: 'Faraway refactor', repo: 'other', repo_path: '/work/other' }),
    ];
    host = mockHost(cockpitAnswers(rows));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    expect(document.querySelector('.row[data-session="far"]')).toBeNull();
    await fireEvent.keyDown(window, { key: 'k', code: 'KeyK', ctrlKey: true });
    const field = await until(() => screen.getByRole('dialog', { name: text('palette.title') }));
    const input = field.querySelector('input');
    await fireEvent.input(input, { target: { value: 'Faraway' } });
    const first = field.querySelector('[data-cursor="true"]');
    expect(first.dataset.item).toBe('session:far');
    await fireEvent.keyDown(input, { key: 'Enter' });
    await until(() => host.commands('get_session').some((c) => c.args.sessionId === 'far'));
    await until(() => screen.getByTestId('session-header').textContent.includes('Faraway refactor'));
  });

  it('merges every converged branch with changes and reports the failures with their reasons', async () => {
    const rows = [
      fleetRow('a', { state: 'converged', added: 3, title: 'One' }),
      fleetRow('b', { state: 'converged', title: 'No changes' }),
      fleetRow('c', { state: 'converged', removed: 4, title: 'Two' }),
    ];
    host = mockHost(
      cockpitAnswers(rows, {
        merge_worktree: ({ sessionId }) => {
          if (sessionId === 'c') throw 'conflict';
          return { branch: '', base_branch: 'main', base_before: '', summary: '' };
        },
      }),
    );
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    host.answerConfirm(true);
    await fireEvent.keyDown(window, { key: 'k', code: 'KeyK', ctrlKey: true });
    const dialog = await until(() => screen.getByRole('dialog', { name: text('palette.title') }));
    await fireEvent.click(dialog.querySelector('[data-item="command:merge-converged"]'));
    await until(() => host.commands('merge_worktree').length === 2);
    expect(host.prompts[0]).toEqual({
      message: text('cmd.mergeConfirm', { n: 2 }),
      title: text('cmd.mergeConverged'),
    });
    expect(host.commands('merge_worktree').map((c) => c.args.sessionId)).toEqual(['a', 'c']);
    await until(() =>
      get(toasts).some((m) => m.kind === 'warn' && m.message === 'Merged 1. Failed: Two (conflict)'),
    );
  });

  it('switching the scope to another project sets the project root', async () => {
    const rows = [
      fleetRow('a'),
      fleetRow('far', { title: 'Faraway', repo: 'other', repo_path: '/work/other' }),
    ];
    host = mockHost(cockpitAnswers(rows, { set_project_root: ({ path }) => path }));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await fireEvent.click(await until(() => screen.getByTestId('scope-chip')));
    await fireEvent.click(screen.getByRole('option', { name: /other/ }));
    await until(() => host.commands('set_project_root').length === 1);
    await until(() => selectedRowId() === 'far');
    expect(document.querySelector('.row[data-session="a"]')).toBeNull();
  });
});

describe('layout and selection sequence', () => {
  const panelOpen = () => !!screen.queryByTestId('side-panel');

  it('without a stored layout the first selection opens the panel for changes', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a', { removed: 3 })]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a' && panelOpen());
  });

  it('keeps rail and panel in the layout as they are toggled', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await fireEvent.keyDown(window, { key: 'b', code: 'KeyB', ctrlKey: true });
    await until(() => screen.getByTestId('sidebar-rail'));
    await fireEvent.keyDown(window, { key: 'b', code: 'KeyB', ctrlKey: true, altKey: true });
    await until(() => panelOpen());
    expect(JSON.parse(localStorage.getItem('tv-layout'))).toEqual({ rail: true, panel: 'review' });
    await fireEvent.click(screen.getByTestId('panel-toggle'));
    await until(() => !panelOpen());
    expect(JSON.parse(localStorage.getItem('tv-layout'))).toEqual({ rail: true, panel: null });
  });
});

describe('the header ahead of the session', () => {
  const header = () => screen.getByTestId('session-header');
  const headerTitle = () => header().querySelector('h2').textContent;
  const sidebarRow = (id) => document.querySelector(`.row[data-session="${id}"]`);

  // Mounts over `rows` with "a" selected, whose get_session for `slowId` waits until released
  // and then answers or fails by `outcome`; clicks that row and waits for the header to show it.
  async function clickSlowRow(rows, slowId, outcome = (plain, args) => plain(args)) {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    const answers = cockpitAnswers(rows);
    const plain = answers.get_session;
    answers.get_session = (args) =>
      args.sessionId === slowId ? gate.then(() => outcome(plain, args)) : plain(args);
    host = mockHost(answers);
    render(CockpitView);
    await until(() => selectedRowId() === 'a' && header().getAttribute('aria-busy') === 'false');
    const title = rows.find((r) => r.session_id === slowId).title;
    await fireEvent.click(sidebarRow(slowId));
    await until(() => headerTitle().includes(title));
    return () => release();
  }

  it('shows the clicked row at once and marks it until its session answers', async () => {
    const rows = [fleetRow('a', { added: 1 }), fleetRow('b', { title: 'Port the parser', added: 4 })];
    const release = await clickSlowRow(rows, 'b');
    // Still the old selection: its actions must not be offered under the new title.
    expect(selectedRowId()).toBe('a');
    expect(sidebarRow('b').classList).toContain('selecting');
    expect(header().getAttribute('aria-busy')).toBe('true');
    expect(screen.getByTestId('merge').disabled).toBe(true);
    expect(screen.getByTestId('merge').textContent).not.toContain('main');
    expect(screen.getByTestId('discard').disabled).toBe(true);
    expect(screen.getByTestId('branch').disabled).toBe(true);
    expect(screen.getByTestId('lines').textContent).toBe('+4 −0');
    release();
    await until(() => selectedRowId() === 'b');
    expect(sidebarRow('b').classList).not.toContain('selecting');
    await until(() => screen.getByTestId('merge').textContent.includes('main'));
    expect(screen.getByTestId('merge').disabled).toBe(false);
  });

  it('takes the title of the session when it is newer than the snapshot', async () => {
    const rows = [fleetRow('a'), fleetRow('b', { title: 'Old name' })];
    const release = await clickSlowRow(rows, 'b', () => [
      { ...sessionInfo('b', 'New name'), updated_at: '2026-12-16T00:05:00Z' },
      [],
    ]);
    release();
    await until(() => headerTitle().includes('New name'));
    expect(selectedRowId()).toBe('b');
  });

  it('goes back to the selected session when the clicked one fails to load', async () => {
    const release = await clickSlowRow([fleetRow('a'), fleetRow('b')], 'b', () => {
      throw 'Session not found: b';
    });
    release();
    await until(() => screen.getByTestId('error-line'));
    expect(screen.getByTestId('error-line').textContent).toContain(
      'Error loading session: Session not found: b',
    );
    expect(headerTitle()).toContain('Session a');
    expect(header().getAttribute('aria-busy')).toBe('false');
    expect(selectedRowId()).toBe('a');
    expect(document.querySelector('.row.selecting')).toBeNull();
  });

  it('an earlier click answering last changes neither the header nor the selection', async () => {
    const release = await clickSlowRow([fleetRow('a'), fleetRow('b'), fleetRow('c')], 'b');
    await fireEvent.click(sidebarRow('c'));
    await until(() => selectedRowId() === 'c');
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(selectedRowId()).toBe('c');
    expect(headerTitle()).toContain('Session c');
    expect(document.querySelector('.row.selecting')).toBeNull();
  });
});

describe('the new-session dialog', () => {
  async function openDialog() {
    await fireEvent.keyDown(window, { key: 'n', code: 'KeyN', ctrlKey: true });
    return until(() => screen.getByTestId('goal-dialog'));
  }

  it('browses for another project and switches to it', async () => {
    const answers = cockpitAnswers([fleetRow('a')], {
      list_worktrees: [],
      set_project_root: ({ path }) => path,
      'shell:open_folder': '/work/elsewhere',
    });
    host = mockHost(answers);
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await openDialog();
    const chip = screen.getByTestId('goal-project');
    expect(chip.textContent).toContain('proj');
    await fireEvent.click(chip);
    await fireEvent.click(screen.getByRole('option', { name: text('goal.browse') }));
    await until(() => host.commands('set_project_root').length === 1);
    expect(host.calls.find((c) => c.op === 'open_folder').params).toEqual({
      title: text('projects.add'),
    });
    expect(host.commands('set_project_root')[0].args).toEqual({ path: '/work/elsewhere' });
    await until(() => screen.getByTestId('goal-project').textContent.includes('elsewhere'));
  });

  it('cancels on Escape without creating anything', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a')], { list_worktrees: [] }));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await openDialog();
    await fireEvent.keyDown(screen.getByPlaceholderText(text('goal.placeholder')), {
      key: 'Escape',
    });
    await until(() => !screen.queryByTestId('goal-dialog'));
    expect(host.commands('create_session')).toEqual([]);
  });
});

describe("a change in a session's files", () => {
  function changingAnswers() {
    const answers = cockpitAnswers([fleetRow('a', { added: 8, removed: 1 }), fleetRow('b')], {
      watch_worktree: null,
      unwatch_worktree: null,
      fleet_row: ({ sessionId }) => answers.state.rows.find((r) => r.session_id === sessionId) ?? null,
    });
    return answers;
  }
  const headerLines = () => screen.getByTestId('lines').textContent.replace(/\s+/g, ' ').trim();

  it("watches the selected session's worktree alone, and refreshes only the changed row", async () => {
    localStorage.setItem('tv-layout', JSON.stringify({ rail: false, panel: null }));
    const answers = changingAnswers();
    answers.state.rows.push(fleetRow('c', { branch: null }));
    host = mockHost(answers);
    const view = render(CockpitView);
    await until(() => selectedRowId() === 'a');
    const sessions = (command) =>
      host
        .commands(command)
        .map((c) => c.args.sessionId)
        .sort();
    // The sidebar shows no line counts: the other sessions' files are not followed here.
    await until(() => sessions('watch_worktree').join() === 'a');
    // Once in place, the watch has its row read again.
    await until(() => host.commands('fleet_row').length === 1);
    expect(headerLines()).toBe('+8 −1');
    const snapshots = host.commands('fleet_state').length;
    host.answers.state.rows[0] = fleetRow('a', { added: 9, removed: 1 });
    host.emit('worktree:changed', { session_id: 'a' });
    await until(() => headerLines() === '+9 −1');
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['a', 'a']);
    // A change another view heard of: the row follows it too.
    host.answers.state.rows[1] = fleetRow('b', { added: 4, removed: 2 });
    host.emit('worktree:changed', { session_id: 'b' });
    await until(() => pageFleet.rows.find((r) => r.session_id === 'b').added === 4);
    expect(host.commands('fleet_state')).toHaveLength(snapshots);
    // A session with no row is not asked for at all.
    host.emit('worktree:changed', { session_id: 'nobody' });
    await fireEvent.click(document.querySelector(".row[data-session='b']"));
    await until(() => selectedRowId() === 'b');
    expect(headerLines()).toBe('+4 −2');
    // Leaving a session lets its watch go; the one selected is watched instead.
    await until(() => sessions('unwatch_worktree').join() === 'a');
    await until(() => sessions('watch_worktree').join() === 'a,b');
    view.unmount();
    await until(() => sessions('unwatch_worktree').join() === 'a,b');
  });

  it('asks once at a time, once more for changes meanwhile, and keeps a row newer than a late snapshot', async () => {
    const answers = changingAnswers();
    const pending = [];
    answers.fleet_row = ({ sessionId }) =>
      new Promise((resolve) =>
        pending.push(() => resolve(answers.state.rows.find((r) => r.session_id === sessionId))),
      );
    host = mockHost(answers);
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    // The row read again once its watch is in place.
    await until(() => pending.length === 1);
    pending.splice(0).forEach((answer) => answer());
    await new Promise((r) => setTimeout(r, 20));
    const asked = host.commands('fleet_row').length;
    for (let i = 0; i < 3; i++) host.emit('worktree:changed', { session_id: 'a' });
    await until(() => pending.length === 1);
    await new Promise((r) => setTimeout(r, 20));
    expect(pending).toHaveLength(1);
    // A snapshot asked for before the next row request, arriving after its answer, keeps the
    // newer row.
    let lateSnapshot;
    const stale = fleet([fleetRow('a', { added: 8, removed: 1 }), fleetRow('b')]);
    answers.fleet_state = () => new Promise((resolve) => (lateSnapshot = () => resolve(stale)));
    pageFleet.reload();
    await until(() => lateSnapshot);
    answers.state.rows[0] = fleetRow('a', { added: 12, removed: 3 });
    pending[0]();
    await until(() => pending.length === 2);
    pending[1]();
    await until(() => headerLines() === '+12 −3');
    lateSnapshot();
    await new Promise((r) => setTimeout(r, 20));
    expect(headerLines()).toBe('+12 −3');
    expect(host.commands('fleet_row')).toHaveLength(asked + 2);
  });
});

describe('keys while the terminal has the focus', () => {
  // Stands in for the emulator's own input field, inside its ".xterm" element.
  function terminalField() {
    const term = document.createElement('div');
    term.className = 'xterm';
    const field = document.createElement('textarea');
    term.append(field);
    document.body.append(term);
    return field;
  }
  afterEach(() => document.querySelectorAll('.xterm').forEach((el) => el.remove()));

  it('leaves Ctrl with a letter to the terminal and takes Ctrl+Shift with it', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    const field = terminalField();
    const press = (key, code, mods = {}) =>
      fireEvent.keyDown(field, { key, code, ctrlKey: true, bubbles: true, ...mods });
    for (const [key, code] of [
      ['k', 'KeyK'],
      ['n', 'KeyN'],
      [',', 'Comma'],
      ['/', 'Slash'],
    ])
      expect(await press(key, code), key).toBe(true); // not prevented: the terminal has it
    expect(screen.queryByTestId('palette')).toBeNull();
    expect(screen.queryByTestId('goal-dialog')).toBeNull();
    expect(await press('K', 'KeyK', { shiftKey: true })).toBe(false);
    await until(() => screen.getByTestId('palette'));
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(await press('<', 'Comma', { shiftKey: true })).toBe(false);
    await until(() => screen.getByTestId('settings-dialog'));
  });

  it('keeps Ctrl with a letter for the page outside the terminal', async () => {
    host = mockHost(cockpitAnswers([fleetRow('a')]));
    render(CockpitView);
    await until(() => selectedRowId() === 'a');
    await fireEvent.keyDown(window, { key: 'k', code: 'KeyK', ctrlKey: true });
    await until(() => screen.getByTestId('palette'));
  });
});
