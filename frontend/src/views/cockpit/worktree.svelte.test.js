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

describe('WorktreeActions', () => {
  it('discards only after yes, and shows a failure under its action', async () => {
    const rows = [fleetRow('a', { added: 1 })];
    host = mockHost({
      fleet_state: fleet(rows),
      get_session: ({ sessionId }) => [sessionInfo(sessionId), []],
      list_sessions: { sessions: [] },
      discard_worktree: () => {
        throw 'worktree is locked';
      },
    });
    const { worktree, errors } = await modelsOver(rows);
    host.answerConfirm(false, true);
    worktree.discard();
    await until(() => host.prompts.length === 1);
    expect(host.prompts[0]).toEqual({
      message: `${text('worktree.discardConfirmWork', { n: 1 })}\n\n${text('worktree.discardEndsTerminal')}`,
      title: null,
    });
    expect(host.commands('discard_worktree')).toEqual([]);
    await until(() => !worktree.busy);
    worktree.discard();
    const line = await until(() => errors.text || null);
    expect(line).toContain(`${text('worktree.discard')}: worktree is locked`);
  });
});
