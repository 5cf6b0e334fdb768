import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import FleetTable from './FleetTable.svelte';
import DecisionInbox from './DecisionInbox.svelte';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
});

const text = (key, values) => fill(get(t)(key), values);
const rows = ['a1', 'b2', 'c3', 'd4', 'e5', 'f6'].map((id) => fleetRow(id, { title: `Task ${id}` }));
const boxes = () => screen.getAllByRole('checkbox');
const ticked = () =>
  boxes()
    .filter((b) => b.checked)
    .map((b) => b.getAttribute('aria-label'));

describe('FleetTable', () => {
  it('ticks row 2, Shift-clicks row 5 and shows "4 selected"', async () => {
    host = mockHost({ fleet_state: fleet(rows) });
    render(FleetTable);
    await until(() => boxes().length === 6);
    await fireEvent.click(boxes()[1]);
    await fireEvent.click(boxes()[4], { shiftKey: true });
    expect(ticked()).toEqual(['Task b2', 'Task c3', 'Task d4', 'Task e5']);
    expect(screen.getByText(text('fleet.selected', { n: 4 }))).toBeTruthy();
  });

  it('a bulk merge with one failure of three names it with its reason and keeps all three ticked', async () => {
    host = mockHost({
      fleet_state: fleet(rows),
      merge_worktree: ({ sessionId }) => {
        if (sessionId === 'b2') throw 'Merge conflict in a.txt';
        return { merged: true };
      },
    });
    host.answerConfirm(true);
    render(FleetTable);
    await until(() => boxes().length === 6);
    for (const i of [0, 1, 2]) await fireEvent.click(boxes()[i]);
    await fireEvent.click(screen.getByText(text('fleet.actMerge')));
    await until(() => host.commands('merge_worktree').length === 3);
    expect(host.prompts[0].message).toBe(text('fleet.confirmMerge', { n: 3 }));
    expect(host.commands('merge_worktree').map((c) => c.args.sessionId)).toEqual(['a1', 'b2', 'c3']);
    await until(() =>
      get(toasts).some(
        (x) => x.message === text('fleet.batchPartial', { n: 2, f: 'Task b2 (Merge conflict in a.txt)' }),
      ),
    );
    expect(ticked()).toEqual(['Task a1', 'Task b2', 'Task c3']);
  });

  it('a refused confirmation runs nothing; a clean bulk converge clears the selection', async () => {
    host = mockHost({ fleet_state: fleet(rows), start_converge: null, discard_worktree: null });
    host.answerConfirm(false);
    render(FleetTable);
    await until(() => boxes().length === 6);
    await fireEvent.click(boxes()[0]);
    await fireEvent.click(screen.getByText(text('fleet.actDiscard')));
    await until(() => host.prompts.length === 1);
    expect(host.commands('discard_worktree')).toEqual([]);
    expect(ticked()).toEqual(['Task a1']);

    await fireEvent.click(screen.getByText(text('fleet.actConverge')));
    await until(() => ticked().length === 0);
    expect(host.commands('start_converge').map((c) => c.args)).toEqual([{ sessionId: 'a1' }]);
    expect(host.prompts.length).toBe(1);
  });

  it("reads the named session's row on the snapshot events and stops listening when it goes", async () => {
    host = mockHost({ fleet_state: fleet(rows) });
    const view = render(FleetTable);
    await until(() => host.commands('fleet_state').length === 1);
    const events = ['converge:round', 'converge:done', 'stream:done', 'stream:error'];
    for (const [i, name] of events.entries()) {
      host.emit(name, { session_id: 'b2' });
      await until(() => host.commands('fleet_row').length === i + 1);
    }
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['b2', 'b2', 'b2', 'b2']);
    expect(host.commands('fleet_state').length).toBe(1);
    view.unmount();
    host.emit('converge:done', { session_id: 'b2' });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('fleet_row').length).toBe(4);
  });

  it('reads the fleet afresh when the window is shown again', async () => {
    host = mockHost({ fleet_state: fleet(rows) });
    render(FleetTable);
    await until(() => host.commands('fleet_state').length === 1);
    window.dispatchEvent(new Event('focus'));
    await until(() => host.commands('fleet_state').length === 2);
    document.dispatchEvent(new Event('visibilitychange'));
    await until(() => host.commands('fleet_state').length === 3);
  });

  it('draws the state as the inline badge and timeout, no checks and skipped as neutral chips', async () => {
    const words = ['pass', 'fail', 'timeout', 'no-checks', 'skipped', 'none'];
    host = mockHost({
      fleet_state: fleet(
        words.map((verify, i) => fleetRow(`v${i}`, { verify, state: 'needs-decision', needs_decision: 1 })),
      ),
    });
    render(FleetTable);
    await until(() => document.querySelectorAll('tbody tr').length === words.length);
    const cells = [...document.querySelectorAll('[data-testid=verify]')];
    expect(cells.map((c) => c.textContent.trim())).toEqual([
      '✓ pass',
      '✕ fail',
      '⧗ timeout',
      '▢ no checks',
      '– skipped',
      '—',
    ]);
    expect(cells.map((c) => Boolean(c.querySelector('.verify-chip')))).toEqual([
      false,
      false,
      true,
      true,
      true,
      false,
    ]);
    expect(cells[0].firstElementChild.style.color).toBe('var(--tv-conv)');
    expect(cells[1].firstElementChild.style.color).toBe('var(--tv-trip)');
    for (const badge of document.querySelectorAll('[data-testid=state]')) {
      expect(badge.textContent).toBe('◆ needs decision');
      expect(badge.style.color).toBe('var(--tv-need)');
      expect(badge.style.background).toBe('');
      expect(badge.classList.contains('bold')).toBe(true);
    }
  });
});

const item = (fingerprint, extra = {}) => ({
  session_id: 's1',
  session_title: 'Refactor parser',
  repo: 'proj',
  fingerprint,
  question: `Should ${fingerprint} change?`,
  severity: 'high',
  file: 'src/a.rs',
  line: 12,
  symbol: null,
  reason: 'needs a human',
  round: 2,
  ...extra,
});

describe('DecisionInbox', () => {
  it('shows the empty text when nothing is open', async () => {
    host = mockHost({ decision_inbox: [] });
    render(DecisionInbox);
    await until(() => screen.getByText(text('inbox.zero')));
  });

  it('keys approve, defer and deny the cursor item; an empty deny sends a null reason', async () => {
    const state = { items: [item('fp1'), item('fp2', { severity: 'BLOCKING', line: null })] };
    host = mockHost({
      decision_inbox: () => state.items,
      decide_converge_finding: null,
    });
    render(DecisionInbox);
    await until(() => screen.getByText(text('inbox.pending', { n: 2 })));
    await fireEvent.keyDown(window, { key: 'a' });
    await until(() => host.commands('decide_converge_finding').length === 1);
    await fireEvent.keyDown(window, { key: 'j' });
    await fireEvent.keyDown(window, { key: 'e' });
    await until(() => host.commands('decide_converge_finding').length === 2);
    await fireEvent.keyDown(window, { key: 'd' });
    const field = await until(() => document.querySelector('input[data-deny]'));
    // Typing "j" into the field is text, not a cursor move.
    await fireEvent.keyDown(field, { key: 'j' });
    await fireEvent.click(screen.getAllByText(text('converge.deny')).find((b) => b.closest('.deny')));
    await until(() => host.commands('decide_converge_finding').length === 3);
    expect(host.commands('decide_converge_finding').map((c) => c.args)).toEqual([
      { sessionId: 's1', fingerprint: 'fp1', decision: 'approve', reason: null },
      { sessionId: 's1', fingerprint: 'fp2', decision: 'defer', reason: null },
      { sessionId: 's1', fingerprint: 'fp2', decision: 'deny', reason: null },
    ]);
  });

  it('tells after every decision, so the top bar can count again', async () => {
    let told = 0;
    host = mockHost({ decision_inbox: [item('fp1')], decide_converge_finding: null });
    render(DecisionInbox, { onDecided: () => (told += 1) });
    await until(() => screen.getByText('Should fp1 change?'));
    await fireEvent.click(screen.getByText(text('converge.approve')));
    await until(() => told === 1);
  });

  it('a failed decision shows its error and keeps the list', async () => {
    host = mockHost({
      decision_inbox: [item('fp1')],
      decide_converge_finding: () => {
        throw 'no queued finding fp1';
      },
    });
    render(DecisionInbox);
    await until(() => screen.getByText('Should fp1 change?'));
    await fireEvent.click(screen.getByText(text('converge.approve')));
    await until(() => screen.getByRole('alert').textContent === 'no queued finding fp1');
    expect(screen.getByText('Should fp1 change?')).toBeTruthy();
  });
});
