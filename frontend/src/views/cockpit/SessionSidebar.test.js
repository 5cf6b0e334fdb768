import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import SessionSidebar from './SessionSidebar.svelte';
import { t } from '../../lib/stores.js';
import { fleetRow } from './testing.js';

// Each test mounts its own component.
afterEach(cleanup);

const text = (key) => get(t)(key);
const rows = [
  fleetRow('a', { title: 'Parser port', state: 'needs-decision', needs_decision: 2 }),
  fleetRow('b', { title: 'Docs', state: 'converged', live_state: 'running' }),
  fleetRow('c', { title: 'Login fix', state: 'tripped' }),
];

afterEach(() => localStorage.clear());

describe('SessionSidebar', () => {
  it('lists the groups in order with their counts and marks the selected row', () => {
    render(SessionSidebar, { rows, selected: 'b' });
    const headings = [...document.querySelectorAll('h3')].map((h) =>
      h.textContent.replace(/\s+/g, ' ').trim(),
    );
    expect(headings).toEqual([
      `${text('sidebar.groupNeedsYou')} 1`,
      `${text('sidebar.groupStopped')} 1`,
      `${text('sidebar.groupSettled')} 1`,
    ]);
    expect(document.querySelector('.row.selected').dataset.session).toBe('b');
    expect(document.querySelector('.row[data-session="a"] .title').classList).toContain('strong');
    expect(document.querySelector('.row[data-session="b"] .live').title).toBe(text('live.running'));
  });

  it('marks the row being selected apart from the selected one, in the rail too', async () => {
    const { rerender } = render(SessionSidebar, { rows, selected: 'b', selecting: 'c' });
    const marked = [...document.querySelectorAll('.row.selecting')];
    expect(marked.map((r) => r.dataset.session)).toEqual(['c']);
    expect(marked[0].getAttribute('aria-busy')).toBe('true');
    expect(document.querySelector('.row.selected').dataset.session).toBe('b');
    await rerender({ rows, selected: 'b', selecting: 'c', rail: true });
    expect(document.querySelector('.rail-row.selecting').getAttribute('aria-label')).toBe('Login fix');
  });

  it.each([
    ['docs', ['b'], null],
    ['nothing like it', [], 'sidebar.noMatches'],
  ])('filters by %j', async (query, ids, emptyKey) => {
    render(SessionSidebar, { rows });
    await fireEvent.input(screen.getByPlaceholderText(text('sidebar.filter')), {
      target: { value: query },
    });
    expect([...document.querySelectorAll('.row')].map((r) => r.dataset.session)).toEqual(ids);
    if (emptyKey) expect(screen.getByText(text(emptyKey))).toBeTruthy();
  });

  it('says there are no sessions when there are none, and nothing before the rows are read', async () => {
    const { rerender } = render(SessionSidebar, { rows: [], loaded: false });
    expect(screen.queryByText(text('sidebar.empty'))).toBeNull();
    await rerender({ rows: [], loaded: true });
    expect(screen.getByText(text('sidebar.empty'))).toBeTruthy();
  });

  it('renames inline: Enter and leaving commit once, trimmed; empty or same is not saved', async () => {
    const onRename = vi.fn();
    render(SessionSidebar, { rows, onRename });
    await fireEvent.dblClick(document.querySelector('.row[data-session="c"]'));
    const input = document.querySelector('input[data-rename]');
    expect(input.value).toBe('Login fix');
    await fireEvent.input(input, { target: { value: '  Login fix, for good ' } });
    await fireEvent.keyDown(input, { key: 'Enter' });
    await fireEvent.blur(input);
    expect(onRename.mock.calls).toEqual([['c', 'Login fix, for good']]);

    for (const [value, key] of [
      ['   ', 'Enter'],
      ['Login fix', 'Enter'],
      ['Other', 'Escape'],
    ]) {
      await fireEvent.dblClick(document.querySelector('.row[data-session="c"]'));
      const field = document.querySelector('input[data-rename]');
      await fireEvent.input(field, { target: { value } });
      await fireEvent.keyDown(field, { key });
      expect(document.querySelector('input[data-rename]')).toBeNull();
    }
    expect(onRename).toHaveBeenCalledTimes(1);
  });

  it('offers rename and delete in the context menu, which Escape closes', async () => {
    const onDelete = vi.fn();
    render(SessionSidebar, { rows, onDelete });
    const row = document.querySelector('.row[data-session="a"]');
    await fireEvent.contextMenu(row, { clientX: 20, clientY: 30 });
    const items = screen.getAllByRole('menuitem').map((m) => m.textContent);
    expect(items).toEqual([text('sidebar.rename'), text('sidebar.delete')]);
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    await fireEvent.contextMenu(row, { clientX: 20, clientY: 30 });
    await fireEvent.click(screen.getByRole('menuitem', { name: text('sidebar.delete') }));
    expect(onDelete).toHaveBeenCalledWith('a');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('in rail mode shows one glyph per row with its title and state, and a dot for decisions', async () => {
    const onSelect = vi.fn();
    render(SessionSidebar, { rows, rail: true, onSelect });
    const buttons = [...document.querySelectorAll('.rail-row')];
    expect(buttons.map((b) => b.title)).toEqual([
      'Parser port — needs-decision',
      'Docs — converged',
      'Login fix — tripped',
    ]);
    expect(buttons.map((b) => !!b.querySelector('.dot'))).toEqual([true, false, false]);
    expect(screen.queryByRole('separator')).toBeNull();
    await fireEvent.click(buttons[2]);
    expect(onSelect).toHaveBeenCalledWith('c');
  });

  it('offers every project and all projects, noting how many rows the scope hides', async () => {
    const onScope = vi.fn();
    render(SessionSidebar, {
      rows,
      hiddenCount: 3,
      currentProject: '/work/proj',
      projects: [
        { path: '/work/proj', name: 'proj' },
        { path: '/work/other', name: 'other' },
      ],
      scoped: true,
      onScope,
    });
    const chip = screen.getByTestId('scope-chip');
    expect(chip.title).toBe(text('sidebar.scopeHint'));
    await fireEvent.click(chip);
    const options = screen.getAllByRole('option').map((o) => o.textContent.replace(/\s+/g, ' ').trim());
    expect(options).toEqual(['✓ proj', 'other', `${text('sidebar.scopeAll')} +3`]);
    await fireEvent.click(screen.getByRole('option', { name: new RegExp(text('sidebar.scopeAll')) }));
    expect(onScope).toHaveBeenCalledWith(null);
  });

  it('resizes from the keyboard within its bounds and keeps the width', async () => {
    localStorage.setItem('tv.sidebar.w', '300');
    render(SessionSidebar, { rows });
    const grip = screen.getByRole('separator');
    expect(grip.getAttribute('aria-label')).toBe('Resize sidebar (300px)');
    await fireEvent.keyDown(grip, { key: 'ArrowRight', shiftKey: true });
    expect(localStorage.getItem('tv.sidebar.w')).toBe('380');
    for (let i = 0; i < 20; i++) await fireEvent.keyDown(grip, { key: 'ArrowLeft' });
    expect(localStorage.getItem('tv.sidebar.w')).toBe('200');
    expect(grip.getAttribute('aria-label')).toBe('Resize sidebar (200px)');
  });
});
