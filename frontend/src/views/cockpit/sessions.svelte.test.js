import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, modelsOver, sessionInfo, until } from './testing.js';

const text = (key, values) => fill(get(t)(key), values);

let host;
afterEach(() => {
  host?.restore();
  localStorage.clear();
});

// The session actions over a fleet of the rows, the first selected, nothing mounted.
async function sessionsOver(initial) {
  const state = { rows: [...initial] };
  host = mockHost({
    fleet_state: () => fleet(state.rows),
    get_session: ({ sessionId }) => [sessionInfo(sessionId), []],
    list_sessions: () => ({ sessions: state.rows.map((r) => sessionInfo(r.session_id)) }),
    pty_end: null,
    discard_worktree: null,
    delete_session: ({ sessionKey }) => {
      state.rows = state.rows.filter((r) => r.session_id !== sessionKey);
      return null;
    },
  });
  return modelsOver(initial);
}

describe('SessionActions', () => {
  it('asks about the changed lines and keeps everything on no', async () => {
    const { sessions } = await sessionsOver([fleetRow('a', { added: 10, removed: 2 }), fleetRow('b')]);
    host.answerConfirm(false);
    sessions.remove('a');
    await until(() => host.prompts.length === 1);
    expect(host.prompts[0]).toEqual({
      message: text('sidebar.deleteConfirmWork', { n: 12 }),
      title: text('sidebar.delete'),
    });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('pty_end')).toEqual([]);
    expect(host.commands('delete_session')).toEqual([]);
  });

  it('on yes ends the terminal, removes worktree and session, and selects the next row', async () => {
    const { sessions, selection } = await sessionsOver([fleetRow('a'), fleetRow('b')]);
    host.answerConfirm(true);
    sessions.remove('a');
    await until(() => selection.id === 'b');
    expect(host.prompts[0].message).toBe(text('sidebar.deleteConfirm'));
    const order = host.calls
      .map((c) => c.cmd)
      .filter((c) => ['pty_end', 'discard_worktree', 'delete_session'].includes(c));
    expect(order).toEqual(['pty_end', 'discard_worktree', 'delete_session']);
    expect(host.commands('delete_session')[0].args).toEqual({ sessionKey: 'a' });
    expect(localStorage.getItem('tv-last-session')).toBe('b');
  });
});
