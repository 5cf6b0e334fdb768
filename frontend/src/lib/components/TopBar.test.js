import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import TopBar from './TopBar.svelte';
import { mockHost } from '../testing/mockHost.js';
import { activity } from '../activity.js';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
});

describe('top bar', () => {
  it('drags on a single primary press outside controls and maximises on a double click', async () => {
    host = mockHost();
    const { container } = render(TopBar, { current: 'fleet' });
    const bar = container.querySelector('.topbar');
    const tab = container.querySelector('[data-tab=projects]');
    const rows = [
      [bar, { button: 0, detail: 1 }, ['start_dragging']],
      [bar, { button: 0, detail: 2 }, []],
      [bar, { button: 2, detail: 1 }, []],
      [tab, { button: 0, detail: 1 }, []],
      [container.querySelector('.mark'), { button: 0, detail: 1 }, ['start_dragging']],
    ];
    for (const [target, init, ops] of rows) {
      host.calls.length = 0;
      await fireEvent.mouseDown(target, init);
      expect(host.ops(), JSON.stringify(init)).toEqual(ops);
    }
    host.calls.length = 0;
    await fireEvent.dblClick(bar);
    await fireEvent.dblClick(tab);
    expect(host.ops()).toEqual(['toggle_maximize']);
  });

  it('the open log is no drag region, and its Escape closes only the log', async () => {
    host = mockHost();
    render(TopBar, {});
    await fireEvent.click(screen.getByTestId('activity-bell'));
    const log = screen.getByTestId('activity-log');
    expect(log.closest('.topbar')).toBeNull();
    host.calls.length = 0;
    await fireEvent.mouseDown(log, { button: 0, detail: 1 });
    await fireEvent.dblClick(log);
    expect(host.ops()).toEqual([]);
    // A view's own Escape (the fleet's goes back to the cockpit) never sees it.
    const seen = [];
    const viewEscape = (e) => seen.push(e.defaultPrevented);
    window.addEventListener('keydown', viewEscape);
    await fireEvent.keyDown(log, { key: 'Escape' });
    window.removeEventListener('keydown', viewEscape);
    await tick();
    expect(screen.queryByTestId('activity-log')).toBeNull();
    expect(seen).toEqual([]);
  });

  it('writes a failed drag to the console', async () => {
    host = mockHost({ 'shell:start_dragging': new Error('no seat') });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = render(TopBar, {});
    await fireEvent.mouseDown(container.querySelector('.topbar'), { button: 0, detail: 1 });
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith('Failed to start dragging:', 'no seat'));
    errors.mockRestore();
  });

  it('marks the current tab, shows running and pending counts only above 0, and Ctrl hints', async () => {
    host = mockHost();
    const onNavigate = vi.fn();
    const onDecisions = vi.fn();
    const { container, rerender } = render(TopBar, {
      current: 'fleet',
      running: 2,
      pending: 3,
      onNavigate,
      onDecisions,
    });
    expect(container.querySelector('.tab.current').dataset.tab).toBe('fleet');
    const running = screen.getByTitle('Agent is working');
    expect(running.textContent.trim()).toBe('● 2');
    const pending = screen.getByTitle('Decisions');
    expect(pending.textContent.trim()).toBe('◆ 3');
    await fireEvent.click(pending);
    expect(onDecisions).toHaveBeenCalled();
    await fireEvent.click(container.querySelector('[data-tab=projects]'));
    expect(onNavigate).toHaveBeenCalledWith('projects');
    expect(screen.getByLabelText('Command palette').title).toBe('Command palette Ctrl+K');
    expect(screen.getByLabelText('Settings').title).toBe('Settings Ctrl+,');
    await rerender({ running: 0, pending: 0 });
    expect(screen.queryByTitle('Agent is working')).toBeNull();
    expect(screen.queryByTitle('Decisions')).toBeNull();
  });

  it('the bell shows unread entries, opens the log and marks it read; Escape closes it', async () => {
    host = mockHost();
    activity.clear();
    activity.record('error', 'Failed to merge: conflict');
    const { container } = render(TopBar, {});
    const bell = screen.getByTestId('activity-bell');
    expect(bell.querySelector('.count').textContent).toBe('1');
    await fireEvent.click(bell);
    const log = screen.getByTestId('activity-log');
    expect(log.textContent).toContain('Failed to merge: conflict');
    expect(log.querySelector('.mark').textContent).toBe('✕');
    expect(bell.querySelector('.count')).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    await tick();
    expect(screen.queryByTestId('activity-log')).toBeNull();
    await fireEvent.click(bell);
    await fireEvent.click(screen.getByText('Clear'));
    expect(screen.getByTestId('activity-log').textContent).toContain('Nothing has happened yet.');
    await fireEvent.mouseDown(container.querySelector('.tabs'));
    await tick();
    expect(screen.queryByTestId('activity-log')).toBeNull();
  });
});
