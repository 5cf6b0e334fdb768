// inbox.svelte.js: the decisions inbox, every open converge question across sessions in the
// host's order (most severe first), a cursor over them, and the deciding of one in place.
import { INBOX_EVENTS } from '../../lib/events.js';
import { fleet as pageFleet } from '../../lib/fleet.svelte.js';
import { invoke, listen } from '../../lib/host.js';
import { convergeModel } from '../cockpit/convergeState.svelte.js';

export class Inbox {
  /** @type {import('../../lib/records.js').InboxItem[]} */
  items = $state([]);
  loaded = $state(false);
  cursor = $state(0);
  // The fingerprint whose deny field is open, and the reason typed there.
  denying = $state(null);
  denyText = $state('');
  acting = $state(false);
  // {text, fromLoad}: a failed read goes with the next read that answers; a failed decision stays.
  error = $state(null);

  // `decided` is told after every decision, so the counts around the inbox follow it. The page's
  // fleet and converge state in the view, models of their own in a test.
  constructor(decided = () => {}, fleet = pageFleet, converge = convergeModel) {
    this.decided = decided;
    this.fleet = fleet;
    this.converge = converge;
  }

  // Reads the questions, and again on every event that may change them, while the view is shown;
  // gives the function that lets go.
  connect() {
    this.load();
    const stops = INBOX_EVENTS.map((name) => listen(name, () => this.load()));
    return () => {
      for (const stop of stops) stop();
    };
  }

  async load() {
    try {
      this.items = await invoke('decision_inbox');
      this.cursor = Math.max(0, Math.min(this.cursor, this.items.length - 1));
      if (this.error?.fromLoad) this.error = null;
    } catch (err) {
      this.error = { text: String(err), fromLoad: true };
      this.items = [];
    } finally {
      this.loaded = true;
    }
  }

  // The cursor `delta` items on, kept on the list.
  move(delta) {
    this.cursor = Math.max(0, Math.min(this.cursor + delta, this.items.length - 1));
  }

  // One decision at a time.
  async decide(item, decision, reason = null) {
    if (this.acting || !item) return;
    this.acting = true;
    try {
      await invoke('decide_converge_finding', {
        sessionId: item.session_id,
        fingerprint: item.fingerprint,
        decision,
        reason,
      });
      this.denying = null;
      this.denyText = '';
      // The question leaves the session's cards and its row's count as well.
      this.converge.decided(item.session_id, item.fingerprint);
      this.fleet.refreshRow(item.session_id);
      this.decided();
      await this.load();
    } catch (err) {
      this.error = { text: String(err), fromLoad: false };
    } finally {
      this.acting = false;
    }
  }

  // Opens the item's deny field empty: whether there is one to open.
  openDeny(item) {
    if (!item) return false;
    this.denying = item.fingerprint;
    this.denyText = '';
    return true;
  }

  closeDeny() {
    this.denying = null;
  }

  // A deny with nothing typed sends no reason.
  sendDeny(item) {
    return this.decide(item, 'deny', this.denyText.trim() === '' ? null : this.denyText);
  }
}
