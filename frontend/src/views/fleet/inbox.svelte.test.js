import { afterEach, describe, expect, it } from 'vitest';
import { INBOX_EVENTS } from '../../lib/events.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { ConvergeModel } from '../cockpit/convergeState.svelte.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import { Inbox } from './inbox.svelte.js';

let host;
let release;
afterEach(() => {
  release?.();
  host?.restore();
});

const item = (fingerprint) => ({
  session_id: 's1',
  session_title: 'Calc',
  repo: 'proj',
  fingerprint,
  question: `Should ${fingerprint} change?`,
  severity: 'high',
  file: 'calc.js',
  line: 3,
  symbol: null,
  reason: 'needs a human',
  round: 2,
});

// An inbox over the host's open questions, connected as its view connects it.
async function inboxOver(state, answers = {}) {
  host = mockHost({
    decision_inbox: () => state.items,
    decide_converge_finding: ({ fingerprint }) => {
      state.items = state.items.filter((i) => i.fingerprint !== fingerprint);
      return null;
    },
    fleet_state: fleet([fleetRow('s1', { needs_decision: state.items.length })]),
    ...answers,
  });
  let told = 0;
  const inbox = new Inbox(() => (told += 1), new Fleet(), new ConvergeModel());
  release = inbox.connect();
  await until(() => inbox.loaded);
  return { inbox, told: () => told };
}

describe('Inbox', () => {
  it('decides one at a time, reads the questions again and keeps the cursor on the list', async () => {
    const state = { items: [item('fp1'), item('fp2'), item('fp3')] };
    const { inbox, told } = await inboxOver(state);
    inbox.move(5);
    expect(inbox.cursor).toBe(2);
    const first = inbox.decide(inbox.items[2], 'approve');
    // A second decision while one is on its way is not sent.
    await inbox.decide(inbox.items[0], 'approve');
    await first;
    expect(host.commands('decide_converge_finding').map((c) => c.args)).toEqual([
      { sessionId: 's1', fingerprint: 'fp3', decision: 'approve', reason: null },
    ]);
    expect([inbox.items.length, inbox.cursor, told()]).toEqual([2, 1, 1]);
    expect(host.commands('fleet_row').map((c) => c.args.sessionId)).toEqual(['s1']);
    // A question that comes or goes elsewhere is read here too, while the view is shown.
    const reads = host.commands('decision_inbox').length;
    host.emit(INBOX_EVENTS[0], { session_id: 's1' });
    await until(() => host.commands('decision_inbox').length === reads + 1);
    release();
    host.emit(INBOX_EVENTS[0], { session_id: 's1' });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('decision_inbox')).toHaveLength(reads + 1);
  });

  it.each([
    ['nothing typed sends no reason', '  ', null],
    ['a typed reason is sent as it is', 'keep it ', 'keep it '],
  ])('a deny with %s', async (_, typed, reason) => {
    const { inbox } = await inboxOver({ items: [item('fp1')] });
    expect(inbox.openDeny(inbox.items[0])).toBe(true);
    inbox.denyText = typed;
    await inbox.sendDeny(inbox.items[0]);
    expect(host.commands('decide_converge_finding')[0].args.reason).toBe(reason);
    expect([inbox.denying, inbox.denyText]).toEqual([null, '']);
  });

  it('keeps a failed decision said until another fails, and a failed read until one answers', async () => {
    const state = { items: [item('fp1')] };
    const { inbox } = await inboxOver(state, {
      decide_converge_finding: () => {
        throw 'no queued finding fp1';
      },
    });
    await inbox.decide(inbox.items[0], 'defer');
    expect(inbox.error).toEqual({ text: 'no queued finding fp1', fromLoad: false });
    await inbox.load();
    expect([inbox.error?.text, inbox.items.length]).toEqual(['no queued finding fp1', 1]);
    host.answers.decision_inbox = () => {
      throw 'store unreadable';
    };
    await inbox.load();
    expect([inbox.error, inbox.items]).toEqual([{ text: 'store unreadable', fromLoad: true }, []]);
    host.answers.decision_inbox = () => state.items;
    await inbox.load();
    expect([inbox.error, inbox.items.length]).toEqual([null, 1]);
  });
});
