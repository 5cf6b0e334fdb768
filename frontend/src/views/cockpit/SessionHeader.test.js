import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import SessionHeader from './SessionHeader.svelte';
import { t } from '../../lib/stores.js';
import { fleetRow } from './testing.js';

// Each test mounts its own component.
afterEach(cleanup);

const text = (key, values) => get(t)(key, values);
const uuid = '3f2a9c1e-0b7d-4c55-9e21-5d3c2b1a0f99';

describe('SessionHeader', () => {
  it('says when nothing is selected', () => {
    render(SessionHeader, { selected: null });
    expect(screen.getByText(text('session.none'))).toBeTruthy();
  });

  it('shows title, repo, short branch, badge, checks, lines and the merge target', () => {
    const row = fleetRow(uuid, {
      title: 'Port the parser',
      branch: `tolva/session-${uuid}`,
      state: 'tripped',
      verify: 'fail',
      added: 10,
      removed: 2,
      profile: 'work',
    });
    render(SessionHeader, { selected: uuid, row, mergeTarget: 'main' });
    const header = screen.getByTestId('session-header');
    expect(header.querySelector('h2').textContent.trim()).toBe('Port the parser');
    const branch = screen.getByTestId('branch');
    expect(branch.textContent).toContain('tolva/session-3f2a9c1e…');
    expect(branch.title).toBe(`tolva/session-${uuid} — ${text('worktree.renameBranch')}`);
    expect(screen.getByTestId('state-badge').textContent).toBe('▲ tripped');
    expect(header.textContent).toContain('✕ fail');
    expect(screen.getByTestId('lines').textContent).toBe('+10 −2');
    const merge = screen.getByTestId('merge');
    expect(merge.textContent.replace(/\s+/g, ' ')).toBe(`${text('worktree.merge')} → main`);
    expect(merge.title).toBe(text('worktree.mergeIntoHint', { b: 'main' }));
    expect(screen.getByTitle(text('fleet.identityTitle')).textContent).toBe('work');
  });

  it('has no merge or discard without changed lines, and disables them while busy', async () => {
    const { unmount } = render(SessionHeader, { selected: 'a', row: fleetRow('a') });
    expect(screen.queryByTestId('merge')).toBeNull();
    expect(screen.queryByTestId('discard')).toBeNull();
    unmount();
    render(SessionHeader, { selected: 'a', row: fleetRow('a', { removed: 1 }), busy: true });
    expect(screen.getByTestId('merge').disabled).toBe(true);
    expect(screen.getByTestId('discard').disabled).toBe(true);
    expect(screen.getByTestId('merge').title).toBe(text('worktree.merge'));
  });

  it('shows a row ahead of its session with its actions held until it answers', () => {
    render(SessionHeader, { selected: 'a', row: fleetRow('a', { added: 2 }), pending: true });
    expect(screen.getByTestId('session-header').getAttribute('aria-busy')).toBe('true');
    expect(screen.getByTestId('session-header').querySelector('h2').textContent.trim()).toBe('Session a');
    for (const id of ['merge', 'discard', 'branch']) expect(screen.getByTestId(id).disabled).toBe(true);
  });

  it('shows an adopted branch as a plain label', () => {
    const row = fleetRow('a', { branch: 'feature/x', adopted: true });
    render(SessionHeader, { selected: 'a', row });
    expect(screen.queryByTestId('branch')).toBeNull();
    expect(screen.getByTitle(`feature/x — ${text('worktree.adoptedBranch')}`)).toBeTruthy();
  });

  it.each([
    ['a new name, trimmed', '  feature/parser ', 'Enter', ['feature/parser']],
    ['the same name', 'tolva/session-a', 'Enter', []],
    ['an empty name', '   ', 'Enter', []],
    ['Escape', 'feature/other', 'Escape', []],
  ])('renaming the branch with %s', async (_name, value, key, calls) => {
    const onRenameBranch = vi.fn();
    render(SessionHeader, { selected: 'a', row: fleetRow('a'), onRenameBranch });
    await fireEvent.click(screen.getByTestId('branch'));
    const input = screen.getByRole('textbox', { name: text('worktree.renameBranch') });
    expect(input.value).toBe('tolva/session-a');
    await fireEvent.input(input, { target: { value } });
    await fireEvent.keyDown(input, { key });
    await fireEvent.blur(input);
    expect(onRenameBranch.mock.calls.map((c) => c[0])).toEqual(calls);
  });
});
