import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { fill } from '../../lib/i18n.js';
import { navigate, route } from '../../lib/router.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import { FleetActions } from './fleetActions.svelte.js';

let host;
afterEach(() => {
  host?.restore();
  navigate('/', { replace: true });
});

const text = (key, values) => fill(get(t)(key), values);
const toasted = (kind, message) => get(toasts).some((m) => m.kind === kind && m.message === message);
const titleOf = (id) => `Task ${id}`;

// Fleet actions over a host answering `answers`, the sessions a discard ends noted in `ended`.
function actionsOver(answers) {
  host = mockHost({ fleet_state: fleet([fleetRow('a1'), fleetRow('b2')]), ...answers });
  const ended = [];
  const actions = new FleetActions(new Fleet(), { ended: (id) => ended.push(id) });
  return { actions, ended };
}

describe('FleetActions', () => {
  it('opens a new untitled session in the cockpit, and says a failed one under its action', async () => {
    const { actions } = actionsOver({ create_session: { session: {} } });
    navigate('/fleet', { replace: true });
    await actions.create();
    expect(host.commands('create_session')[0].args).toEqual({ title: null });
    expect(get(route).path).toBe('/');

    navigate('/fleet', { replace: true });
    host.answers.create_session = () => {
      throw 'disk full';
    };
    await actions.create();
    expect(toasted('error', `${text('sidebar.newSession')}: disk full`)).toBe(true);
    expect(get(route).path).toBe('/fleet');
  });

  it("asks before a discard, naming each worktree's ignored files, and ends the sessions' converge", async () => {
    const { actions, ended } = actionsOver({
      worktree_ignored_files: ({ sessionId }) =>
        sessionId === 'a1' ? { files: ['.env'], total: 3 } : { files: [], total: 0 },
      discard_worktree: () => gate,
    });
    let open;
    const gate = new Promise((resolve) => (open = resolve));
    host.answerConfirm(false, true);
    expect(await actions.bulk('discard', ['a1', 'b2'], titleOf)).toBe(false);
    expect(host.prompts[0].message).toBe(
      [
        text('fleet.confirmDiscard', { n: 2 }),
        text('fleet.discardEndsTerminals'),
        text('worktree.ignoredFiles', { f: `Task a1: .env ${text('worktree.ignoredMore', { n: 2 })}` }),
      ].join('\n\n'),
    );
    expect(host.commands('discard_worktree')).toEqual([]);

    const done = actions.bulk('discard', ['a1', 'b2'], titleOf);
    // One bulk action at a time.
    await until(() => actions.busy === 'discard');
    expect(await actions.bulk('converge', ['a1'], titleOf)).toBe(false);
    open(null);
    expect(await done).toBe(true);
    expect(host.commands('discard_worktree').map((c) => c.args.sessionId)).toEqual(['a1', 'b2']);
    expect(host.commands('start_converge')).toEqual([]);
    expect(ended).toEqual(['a1', 'b2']);
    expect(actions.busy).toBeNull();
    expect(toasted('success', text('fleet.batchDone', { n: 2 }))).toBe(true);
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['a1', 'b2']);
  });
});
