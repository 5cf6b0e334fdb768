// sessionReview.svelte.js: the shown session's diff and its manual review, one for the page, read
// by the review panel (the diff, the verdict, the findings) and the converge panel (the review
// button and its clock). Its diff is followed while a panel holds it, and let go with the last.
import { get } from 'svelte/store';
import { invoke as hostInvoke, listen as hostListen } from '../../../lib/host.js';
import { EVENTS } from '../../../lib/events.js';
import { t } from '../../../lib/stores.js';
import { toast } from '../../../lib/activity.js';
import { actionError } from '../../../lib/i18n.js';
import { fixInput } from '../../../lib/diff/review.js';
import { fixKey, reviews } from './reviews.svelte.js';
import { DiffParts } from './diffParts.svelte.js';

export class SessionReview {
  sessionId = $state(null);
  // The shown session's diff, a few files at a time; none while no session is shown.
  source = $state.raw(null);
  now = $state(Date.now());

  #host;
  #shownKey = null;
  #users = 0;
  #stop = null;
  #runs = 0;
  #clock = null;
  #newDiff = new Set();

  files = $derived(this.source?.files ?? []);
  key = $derived(this.source?.key ?? null);
  // The session's stored entry, and the one of exactly the diff shown.
  stored = $derived(this.sessionId ? reviews.entries[this.sessionId] : null);
  entry = $derived(this.stored && this.key !== null && this.stored.diffKey === this.key ? this.stored : null);
  running = $derived(this.stored?.status === 'running');
  ran = $derived(this.entry?.status === 'done');
  elapsed = $derived(
    this.entry
      ? this.entry.status === 'running'
        ? this.now - this.entry.startedAt
        : (this.entry.elapsedMs ?? 0)
      : 0,
  );
  advisory = $derived(this.entry?.status === 'done' ? this.entry.findings : []);
  // The findings whose fix is on its way.
  busyFixes = $derived((this.sessionId && reviews.fixing[this.sessionId]) || new Set());

  constructor(host = { invoke: hostInvoke, listen: hostListen }) {
    this.#host = host;
  }

  // Follows the shown session's folder while a view holds it (the cockpit watches it while the
  // session is selected; this only listens); gives the function that lets go.
  attach() {
    this.#users += 1;
    if (this.#users === 1) {
      this.#stop = this.#host.listen(EVENTS.worktreeChanged.name, ({ payload }) => {
        if (this.sessionId && payload?.session_id === this.sessionId) this.source?.refresh();
      });
    }
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.#users -= 1;
      if (this.#users > 0) return;
      this.#stop?.();
      this.#stop = null;
      this.source?.close();
      this.source = null;
      this.sessionId = null;
      this.#shownKey = null;
    };
  }

  // `fn()` follows a change of the diff shown (another session, another key); gives the
  // function that stops it.
  onNewDiff(fn) {
    this.#newDiff.add(fn);
    return () => this.#newDiff.delete(fn);
  }

  // Shows the session's diff, read again when the session or the refresh count changes (both
  // panels ask; one read serves them). The answers for a session left behind are dropped with it.
  show(id, refresh = 0) {
    const key = `${id ?? ''}\u0000${refresh}`;
    if (key === this.#shownKey) return;
    this.#shownKey = key;
    if (id !== this.sessionId || (id && !this.source)) {
      this.sessionId = id ?? null;
      this.source?.close();
      this.#newDiff.forEach((fn) => fn());
      this.source = id
        ? new DiffParts(id, {
            onIndex: (k, changed) => {
              if (changed) this.#newDiff.forEach((fn) => fn());
              this.hydrate(id, k);
            },
          })
        : null;
    }
    this.source?.refresh();
  }

  // The stored review of the diff `k`, unless a run is on its way.
  async hydrate(id, k) {
    if (reviews.entries[id]?.status === 'running') return;
    const askedAt = Date.now();
    try {
      const answer = await this.#host.invoke('session_review', { sessionId: id, diffKey: k });
      reviews.hydrate(id, k, answer, askedAt);
    } catch {
      // No stored review to show.
    }
  }

  // Reviews the diff shown of the session; refused while one runs for it.
  async run(id = this.sessionId) {
    const k = this.key;
    if (!id || id !== this.sessionId || k === null || reviews.entries[id]?.status === 'running') return;
    const startedAt = Date.now();
    if (!reviews.begin(id, k, startedAt)) return;
    this.#tick(1);
    try {
      const run = await this.#host.invoke('review_session_diff', { sessionId: id, diffKey: k });
      reviews.finish(id, k, startedAt, {
        findings: run?.findings,
        summary: run?.summary,
        recommendation: run?.recommendation,
        not_reviewed: run?.not_reviewed,
      });
    } catch (err) {
      reviews.finish(id, k, startedAt, { error: String(err) });
    } finally {
      this.#tick(-1);
    }
  }

  // Dismissed here at once; a dismissal the host did not keep says so.
  dismiss(finding) {
    const id = this.sessionId;
    reviews.dismiss(id, finding.fingerprint);
    this.#host
      .invoke('dismiss_review_finding', { sessionId: id, fingerprint: finding.fingerprint })
      .catch((err) => toast('error', actionError(get(t), 'diff.dismiss', err)));
  }

  fixBusy(list) {
    return list.some((f) => this.busyFixes.has(fixKey(f)));
  }

  // One hand-off per finding at a time: `handOff` gets the fixer's inputs, and the findings wait
  // until it is done.
  async fix(list, handOff) {
    const id = this.sessionId;
    const keys = list.map(fixKey);
    if (!id || !reviews.beginFix(id, keys)) return;
    try {
      await handOff(list.map(fixInput));
    } finally {
      reviews.endFix(id, keys);
    }
  }

  // The clock ticks while a review runs.
  #tick(delta) {
    this.#runs += delta;
    if (this.#runs > 0 && !this.#clock) {
      this.now = Date.now();
      this.#clock = setInterval(() => (this.now = Date.now()), 1000);
    } else if (this.#runs === 0) {
      clearInterval(this.#clock);
      this.#clock = null;
    }
  }
}

// The page's one session review.
export const sessionReview = new SessionReview();
