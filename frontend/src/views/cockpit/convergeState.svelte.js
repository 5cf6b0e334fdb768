// convergeState.svelte.js: the selected session's converge state, one for the page, read by the
// converge panel (mode, rows, exit), the review panel (its open questions as cards) and the panel
// bar (their count). A round's row lands as the round sends it and its questions are read at
// once; a question answered here or in the inbox leaves at once.
import { get } from 'svelte/store';
import { toast } from '../../lib/activity.js';
import { invoke as hostInvoke, listen as hostListen } from '../../lib/host.js';
import { EVENTS } from '../../lib/events.js';
import { t } from '../../lib/stores.js';
import { patchRound, started } from './converge.js';

export class ConvergeModel {
  sessionId = $state(null);
  // The `get_converge_state` answer of the shown session, patched by its events; none before.
  /** @type {import('../../lib/records.js').ConvergeState | null} */
  state = $state(null);
  // Why the last action or run failed, as the host said it.
  error = $state('');
  queue = $derived(this.state?.queue ?? []);

  #host;
  #asks = 0;
  #landed = 0;
  #shownKey = null;
  #users = 0;
  #stops = [];
  #timer = null;

  constructor(host = { invoke: hostInvoke, listen: hostListen }) {
    this.#host = host;
  }

  // Follows the converge events while a view holds it; gives the function that lets go.
  attach() {
    this.#users += 1;
    if (this.#users === 1) {
      const mine = (payload) => Boolean(payload?.session_id) && payload.session_id === this.sessionId;
      this.#stops = [
        this.#host.listen(EVENTS.convergeRound.name, ({ payload }) => {
          if (!mine(payload)) return;
          if (this.state) this.state = patchRound(this.state, payload.row);
          // The round stored the questions it raised with its row.
          this.load(payload.row);
        }),
        this.#host.listen(EVENTS.convergeDone.name, ({ payload }) => {
          if (mine(payload)) this.#reloadAfterRun();
        }),
        // A failed run sends no "converge:done": say why and stop showing a run in flight.
        this.#host.listen(EVENTS.streamError.name, ({ payload }) => {
          if (!mine(payload)) return;
          this.error = String(payload.error ?? '');
          this.#reloadAfterRun();
        }),
      ];
    }
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.#users -= 1;
      if (this.#users > 0) return;
      for (const stop of this.#stops) stop();
      this.#stops = [];
      clearTimeout(this.#timer);
      // The next view to show a session reads it afresh.
      this.#shownKey = null;
    };
  }

  // Says in a toast what the host warns of the shown session's converge rules (some dropped by a
  // migration, the repository's configuration unreadable) while a view holds it; gives the
  // function that lets go.
  sayWarnings() {
    const mine = (payload) => Boolean(payload?.session_id) && payload.session_id === this.sessionId;
    const warn = (key, values) => toast('warn', get(t)(key, values));
    const stops = [
      this.#host.listen(EVENTS.convergeMigrated.name, ({ payload }) => {
        if (mine(payload)) warn('converge.rulesMigrated', { n: payload.dropped });
      }),
      this.#host.listen(EVENTS.convergeRepoConfig.name, ({ payload }) => {
        if (mine(payload)) warn('converge.repoConfigBroken', { e: payload.message });
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }

  // Shows the session's state, read again when the session or the refresh count changes (the
  // panels and the cockpit all ask; one read serves them).
  show(id, refresh = 0) {
    const key = `${id ?? ''}\u0000${refresh}`;
    if (key === this.#shownKey) return;
    this.#shownKey = key;
    if (id !== this.sessionId) {
      this.sessionId = id ?? null;
      this.state = null;
      this.error = '';
    }
    if (id) this.load();
  }

  // Reads the shown session's state; an answer lands only over older ones of the same session.
  // After a round, its row stays shown even if the answer does not have it yet.
  async load(round = null) {
    const id = this.sessionId;
    if (!id) return null;
    const at = ++this.#asks;
    let answer = null;
    try {
      answer = (await this.#host.invoke('get_converge_state', { sessionId: id })) ?? null;
    } catch {
      answer = null;
    }
    if (answer && round && !(answer.rows ?? []).some((r) => r.round === round.round)) {
      answer = patchRound(answer, round);
    }
    if (id === this.sessionId && at > this.#landed) {
      this.#landed = at;
      this.state = answer;
    }
    return answer;
  }

  // A question of `id` was answered (here or in the inbox): it leaves the cards and the count at
  // once, and the state is read again.
  decided(id, fingerprint) {
    if (id !== this.sessionId) return;
    if (this.state) {
      const queue = (this.state.queue ?? []).filter((q) => q.fingerprint !== fingerprint);
      this.state = { ...this.state, queue };
    }
    this.load();
  }

  // The session's worktree was discarded: its rounds, questions and exit went with it.
  ended(id) {
    if (id !== this.sessionId) return;
    if (this.state) {
      this.state = {
        ...this.state,
        running: false,
        rows: [],
        queue: [],
        exit_label: null,
        exit_description: null,
        exit_is_clean: false,
      };
    }
    this.load();
  }

  // Mode and fixer; the answer is the new state. Gives the error text on failure.
  async setEnabled(args) {
    const id = this.sessionId;
    this.error = '';
    try {
      const answer = await this.#host.invoke('set_converge_enabled', {
        sessionId: id,
        maxRounds: null,
        ...args,
      });
      if (id === this.sessionId) this.state = answer ?? this.state;
    } catch (error) {
      if (id === this.sessionId) this.error = String(error);
    }
  }

  async start() {
    const id = this.sessionId;
    this.error = '';
    try {
      await this.#host.invoke('start_converge', { sessionId: id });
      if (id === this.sessionId) this.state = started(this.state ?? {});
    } catch (error) {
      if (id === this.sessionId) this.error = String(error);
    }
  }

  // The run leaves the runs map just after its last event; one more read catches that moment.
  async #reloadAfterRun() {
    const id = this.sessionId;
    const answer = await this.load();
    if (answer?.running) {
      clearTimeout(this.#timer);
      this.#timer = setTimeout(() => id === this.sessionId && this.load(), 1000);
    }
  }
}

// The page's one converge state.
export const convergeModel = new ConvergeModel();
