import { afterEach, describe, expect, it } from 'vitest';
import { fleet, fleetRow, mockHost, modelsOver, sessionInfo, until } from './testing.js';

let host;
afterEach(() => {
  host?.restore();
  localStorage.clear();
});

// A selection over a fleet of the rows, nothing mounted.
async function selectionOver(rows, answers = {}) {
  host = mockHost({
    fleet_state: fleet(rows),
    get_session: ({ sessionId }) => [sessionInfo(sessionId), []],
    list_sessions: { sessions: [] },
    ...answers,
  });
  return (await modelsOver([])).selection;
}

describe('Selection', () => {
  it('drops a merge target that arrives after the selection moved on', async () => {
    let releaseA;
    const slowA = new Promise((resolve) => (releaseA = resolve));
    const selection = await selectionOver([fleetRow('a', { added: 1 }), fleetRow('b', { added: 1 })], {
      session_merge_target: ({ sessionId }) => (sessionId === 'a' ? slowA : 'develop'),
    });
    await selection.select('a');
    selection.loadMergeTarget('a');
    await selection.select('b');
    selection.loadMergeTarget('b');
    await until(() => selection.mergeTarget?.includes('develop'));
    releaseA('stale-target');
    await new Promise((r) => setTimeout(r, 20));
    expect(selection.mergeTarget).toContain('develop');
    expect(selection.mergeTarget).not.toContain('stale-target');
  });

  it('a later selection wins over an earlier one whose session answers last', async () => {
    let releaseA;
    const slowA = new Promise((resolve) => (releaseA = resolve));
    const selection = await selectionOver([fleetRow('a'), fleetRow('b'), fleetRow('c')], {
      get_session: ({ sessionId }) => {
        const info = [sessionInfo(sessionId), []];
        return sessionId === 'b' ? slowA.then(() => info) : info;
      },
    });
    await selection.select('a');
    selection.select('b');
    selection.select('c');
    await until(() => selection.id === 'c');
    releaseA();
    await new Promise((r) => setTimeout(r, 20));
    expect(selection.id).toBe('c');
  });
});
