import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../lib/activity.js';
import { fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';
import { ConvergeModel } from './convergeState.svelte.js';
import { mockHost, until } from './testing.js';

let host;
let release;
afterEach(() => {
  release?.();
  release = null;
  host?.restore();
});

const question = (fingerprint) => ({
  fingerprint,
  question: `Keep ${fingerprint}?`,
  severity: 'high',
  file: 'calc.js',
  line: 3,
  symbol: null,
  reason: 'needs a human',
  round: 1,
});
const round = (n) => ({ round: n, found: '0/1/0/0', fixed: 0, recurrent: 0, needs_decision: 1 });
const stateOf = (store) => ({
  enabled: true,
  running: store.running,
  max_rounds: 3,
  headless_fixer: false,
  rows: [...store.rows],
  queue: store.queue.filter((q) => !store.decided.has(q.fingerprint)),
  exit_label: null,
  exit_description: null,
  exit_is_clean: false,
});

describe('ConvergeModel', () => {
  it('shows a question the moment its round raises it, and drops it once the inbox answers it', async () => {
    const store = { running: true, rows: [], queue: [], decided: new Set() };
    host = mockHost({
      get_converge_state: () => stateOf(store),
      decide_converge_finding: ({ fingerprint }) => {
        store.decided.add(fingerprint);
        return null;
      },
    });
    const model = new ConvergeModel();
    release = model.attach();
    model.show('s1');
    await until(() => model.state !== null);
    expect(model.queue).toEqual([]);

    // The round stores its row and its question, then says so.
    store.rows.push(round(1));
    store.queue.push(question('q1'));
    host.emit('converge:round', { session_id: 's1', row: round(1) });
    expect(model.state.rows.map((r) => r.round)).toEqual([1]);
    await until(() => model.queue.length === 1);
    expect(model.queue[0].fingerprint).toBe('q1');

    // Another session's round changes nothing here.
    host.emit('converge:round', { session_id: 's2', row: round(4) });
    // Answered in the inbox: gone at once, before the state is read again.
    await host.answers.decide_converge_finding({ fingerprint: 'q1' });
    model.decided('s1', 'q1');
    expect(model.queue).toEqual([]);
    await until(() => host.commands('get_converge_state').length === 3);
    await new Promise((r) => setTimeout(r, 10));
    expect(model.queue).toEqual([]);
    expect(model.state.rows.map((r) => r.round)).toEqual([1]);
  });

  it('keeps the newest answer, and none for a session it has left', async () => {
    const waiting = [];
    host = mockHost({
      get_converge_state: ({ sessionId }) =>
        new Promise((resolve) =>
          waiting.push((queue) => resolve({ enabled: true, running: false, rows: [], queue, sessionId })),
        ),
    });
    const model = new ConvergeModel();
    model.show('a', 0);
    model.show('a', 1);
    await until(() => waiting.length === 2);
    waiting[1]([question('new')]);
    await until(() => model.queue.length === 1);
    waiting[0]([question('old'), question('older')]);
    await new Promise((r) => setTimeout(r, 10));
    expect(model.queue.map((q) => q.fingerprint)).toEqual(['new']);

    model.show('a', 2);
    model.show('b', 2);
    expect(model.state).toBeNull();
    await until(() => waiting.length === 4);
    waiting[2]([question('of-a')]);
    await new Promise((r) => setTimeout(r, 10));
    expect(model.state).toBeNull();
    waiting[3]([]);
    await until(() => model.state !== null);
    expect(model.queue).toEqual([]);
  });

  it('a discard ends the shown rounds, questions and exit at once', async () => {
    const store = { running: false, rows: [round(1)], queue: [question('q1')], decided: new Set() };
    host = mockHost({ get_converge_state: () => stateOf(store) });
    const model = new ConvergeModel();
    model.show('s1');
    await until(() => model.queue.length === 1);
    store.rows = [];
    store.queue = [];
    model.ended('s1');
    expect([model.state.rows, model.queue, model.state.exit_label]).toEqual([[], [], null]);
  });

  it('a failed run says why and reads the state again', async () => {
    const store = { running: true, rows: [], queue: [], decided: new Set() };
    host = mockHost({ get_converge_state: () => stateOf(store) });
    const model = new ConvergeModel();
    release = model.attach();
    model.show('s1');
    await until(() => model.state?.running === true);
    store.running = false;
    host.emit('stream:error', { session_id: 's1', error: 'converge run failed: no agent' });
    expect(model.error).toBe('converge run failed: no agent');
    await until(() => model.state.running === false);
  });

  it('toasts a migration and a broken repository configuration', async () => {
    const text = (key, values) => fill(get(t)(key), values);
    host = mockHost({
      get_converge_state: stateOf({ running: false, rows: [], queue: [], decided: new Set() }),
    });
    const model = new ConvergeModel();
    model.show('s1');
    release = model.sayWarnings();
    host.emit('converge:migrated', { session_id: 's1', dropped: 3 });
    host.emit('converge:repo-config', { session_id: 's1', message: 'bad toml' });
    const shown = get(toasts).map((x) => x.message);
    expect(shown).toContain(text('converge.rulesMigrated', { n: 3 }));
    expect(shown).toContain(text('converge.repoConfigBroken', { e: 'bad toml' }));
    // Another session's warnings, and any once let go, are not said here.
    host.emit('converge:migrated', { session_id: 's2', dropped: 4 });
    release();
    host.emit('converge:migrated', { session_id: 's1', dropped: 5 });
    const later = get(toasts).map((x) => x.message);
    expect(later).not.toContain(text('converge.rulesMigrated', { n: 4 }));
    expect(later).not.toContain(text('converge.rulesMigrated', { n: 5 }));
  });
});
