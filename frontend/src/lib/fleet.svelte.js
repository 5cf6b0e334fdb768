// fleet.svelte.js: the fleet's rows as every view shows them (the cockpit's sidebar and header,
// the fleet table, the fleet view's top bar, the project cards). One model for the page, so the
// views never disagree: the whole fleet is read when a view is entered, and afterwards only the
// row of a session that changed (its files, its converge run, an action on it) is asked again.
import { get } from 'svelte/store';
import { toast } from './activity.js';
import { dispatch as hostDispatch, invoke as hostInvoke, listen as hostListen } from './host.js';
import { EVENTS, FLEET_EVENTS } from './events.js';
import { fill } from './i18n.js';
import { t } from './stores.js';
import { sessionState } from './sessionStates.js';

// Sort rank of a row state, as the host sorts a snapshot.
export function fleetRank(state) {
  return sessionState(state).rank;
}

// The rows in the host's order: by rank of state, then newest `updated_at` first (none last),
// ties in their present order. A row read on its own lands where a snapshot would put it.
export function sortRows(rows) {
  return rows
    .map((row, index) => ({ row, index }))
    .sort((a, b) => {
      const rank = fleetRank(a.row.state) - fleetRank(b.row.state);
      if (rank) return rank;
      const x = a.row.updated_at ?? null;
      const y = b.row.updated_at ?? null;
      if (x !== y) {
        if (x === null) return 1;
        if (y === null) return -1;
        return x > y ? -1 : 1;
      }
      return a.index - b.index;
    })
    .map((entry) => entry.row);
}

// The snapshot's counts over its rows, so they follow a row read on its own.
export function fleetCounts(rows) {
  return {
    need_you: rows.filter((r) => (r.needs_decision ?? 0) > 0).length,
    running: rows.filter((r) => r.state === 'running').length,
    converged: rows.filter((r) => r.state === 'converged').length,
    repos: new Set(rows.map((r) => r.repo_path).filter((p) => p !== null && p !== undefined)).size,
    total: rows.length,
  };
}

const hasWorktree = (row) => row.branch !== null && row.branch !== undefined;

export class Fleet {
  // The last snapshot with the rows read since patched in; none before the first answer and
  // after a failed read of the whole fleet.
  /** @type {import('./records.js').Fleet | null} */
  snapshot = $state(null);
  // The error text of the last failed read of the whole fleet.
  error = $state(null);
  rows = $derived(this.snapshot?.rows ?? []);

  #host;
  #loading = null;
  #entering = false;
  // Every request takes the next number; an answer lands only over what was asked before it.
  #asks = 0;
  #snapshotAt = 0;
  // Rows read (or dropped) on their own since the snapshot was asked: id -> {row or null, at}.
  #fresh = new Map();
  #rowAsks = new Map(); // id -> {again}
  #users = 0;
  // The views among them that show every row's line counts.
  #counting = 0;
  #stops = [];
  // Watched session folders: id -> number of holders; and those watched since their worktree
  // exists (a watch asked before that was of the project folder).
  #watchRefs = new Map();
  #watchedWorktree = new Set();
  #rowWatches = new Set();
  // The host's watch commands of each folder, in the order they were asked: an unwatch that
  // overtook its watch would leave the watch in place with nobody holding it.
  #watchQueue = new Map(); // id -> the last command's promise
  // Folders whose watch could not start, with why; the page says so once while any is unwatched.
  #unwatched = new Map();

  constructor(host = { invoke: hostInvoke, listen: hostListen, dispatch: hostDispatch }) {
    this.#host = host;
  }

  // A view that shows the fleet holds it while it is mounted, and has it read afresh when it is
  // entered (views entered together share one read); while any view holds it, it follows the
  // events. While a view that shows every row's line counts (`counts`) holds it, every session's
  // files are followed too. Gives the function that lets go.
  attach({ counts = false } = {}) {
    this.#users += 1;
    if (counts && ++this.#counting === 1 && this.snapshot) this.#followWorktrees(this.rows);
    if (!this.#entering) {
      this.#entering = true;
      queueMicrotask(() => {
        this.#entering = false;
        if (this.#users > 0) this.reload();
      });
    }
    if (this.#users === 1) {
      this.#stops = FLEET_EVENTS.map((name) =>
        this.#host.listen(name, ({ payload }) => this.sessionChanged(payload?.session_id)),
      );
      this.#stops.push(
        this.#host.listen(EVENTS.worktreeChanged.name, ({ payload }) => {
          const id = payload?.session_id;
          if (id && this.rows.some((r) => r.session_id === id)) this.refreshRow(id);
        }),
      );
    }
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.#users -= 1;
      // The files of sessions no view counts for are let go.
      if (counts && --this.#counting === 0) this.#followWorktrees([]);
      if (this.#users > 0) return;
      for (const stop of this.#stops) stop();
      this.#stops = [];
      // Unfollowed, the rows would grow old: the next view starts from a fresh read.
      this.snapshot = null;
      this.error = null;
      this.#fresh.clear();
      this.#snapshotAt = this.#asks;
    };
  }

  // Settles once the newest read of the whole fleet asked so far (one a view just entered asks
  // included) has been answered.
  async ready() {
    await null;
    return this.#loading;
  }

  // The whole fleet, read again: when a view is entered and on an explicit refresh.
  reload() {
    this.#loading = this.#reload();
    return this.#loading;
  }

  async #reload() {
    const at = ++this.#asks;
    let next;
    try {
      next = await this.#host.invoke('fleet_state');
    } catch (error) {
      if (at < this.#snapshotAt) return;
      this.#snapshotAt = at;
      this.snapshot = null;
      this.error = String(error);
      return;
    }
    if (at < this.#snapshotAt) return;
    this.#snapshotAt = at;
    this.error = null;
    for (const [id, fresh] of this.#fresh) if (fresh.at < at) this.#fresh.delete(id);
    this.#setRows(this.#withFresh(next?.rows ?? []), next);
  }

  // A session's converge run or stream said something: its row is read again.
  sessionChanged(id) {
    if (id) this.refreshRow(id);
  }

  // One session's row, read on its own: its own record and git only, not the whole fleet's. One
  // request per session at a time; changes meanwhile ask once more when it is answered. A
  // session the host no longer lists leaves the rows.
  async refreshRow(id) {
    const pending = this.#rowAsks.get(id);
    if (pending) {
      pending.again = true;
      return;
    }
    const ask = { again: true };
    this.#rowAsks.set(id, ask);
    try {
      while (ask.again) {
        ask.again = false;
        const at = ++this.#asks;
        let row;
        try {
          row = (await this.#host.invoke('fleet_row', { sessionId: id })) ?? null;
        } catch (error) {
          console.warn('fleet row not read for', id, error);
          continue;
        }
        this.#land(id, row, at);
      }
    } finally {
      this.#rowAsks.delete(id);
    }
  }

  // A session this page deleted leaves the rows at once.
  removed(id) {
    this.#land(id, null, ++this.#asks);
  }

  // Watches a session's folder for as long as the caller holds it (the cockpit's selected
  // session, whether or not it has a worktree yet). Gives the function that lets go.
  watch(id, worktree = false) {
    if (!id) return () => {};
    this.#watch(id, worktree);
    let held = true;
    return () => {
      if (held) this.#unwatch(id);
      held = false;
    };
  }

  #land(id, row, at) {
    // A snapshot asked after this request already has what it says.
    if (at < this.#snapshotAt) return;
    const prior = this.#fresh.get(id);
    if (prior && prior.at > at) return;
    this.#fresh.set(id, { row, at });
    if (!this.snapshot) return;
    const rows = this.snapshot.rows;
    const index = rows.findIndex((r) => r.session_id === id);
    let next;
    if (row === null) next = index >= 0 ? rows.toSpliced(index, 1) : rows;
    else next = index >= 0 ? rows.with(index, row) : [...rows, row];
    if (next !== rows) this.#setRows(next, this.snapshot);
  }

  // A snapshot's rows with the rows read on their own after it was asked in their place.
  #withFresh(rows) {
    if (!this.#fresh.size) return rows;
    const seen = new Set();
    const out = [];
    for (const row of rows) {
      seen.add(row.session_id);
      const fresh = this.#fresh.get(row.session_id);
      if (!fresh) out.push(row);
      else if (fresh.row) out.push(fresh.row);
    }
    for (const [id, fresh] of this.#fresh) if (fresh.row && !seen.has(id)) out.push(fresh.row);
    return out;
  }

  #setRows(rows, base) {
    const sorted = sortRows(rows);
    this.snapshot = { ...base, ...fleetCounts(sorted), rows: sorted };
    if (this.#counting > 0) this.#followWorktrees(sorted);
  }

  // Every session with a worktree is watched while a view counts every row's lines, selected or
  // not, so its counts follow its agent's writes.
  #followWorktrees(rows) {
    const now = new Set(rows.filter(hasWorktree).map((r) => r.session_id));
    for (const id of [...this.#rowWatches]) {
      if (!now.has(id)) {
        this.#rowWatches.delete(id);
        this.#unwatch(id);
      }
    }
    for (const id of now) {
      if (this.#rowWatches.has(id)) continue;
      this.#rowWatches.add(id);
      this.#watch(id, true);
    }
  }

  #watch(id, worktree) {
    const refs = (this.#watchRefs.get(id) ?? 0) + 1;
    this.#watchRefs.set(id, refs);
    // A watch asked before the worktree existed watched the project folder: ask again, which
    // moves it to the worktree.
    if (refs > 1 && (!worktree || this.#watchedWorktree.has(id))) return;
    if (worktree) this.#watchedWorktree.add(id);
    this.#inTurn(id, 'watch_worktree').then(
      () => {
        this.#unwatched.delete(id);
        this.#placed(id);
      },
      (error) => this.#notWatched(id, error),
    );
  }

  // The host's watch command for the folder, sent once the one asked before it has answered.
  #inTurn(id, command) {
    const asked = (this.#watchQueue.get(id) ?? Promise.resolve())
      .catch(() => {})
      .then(() => this.#host.invoke(command, { sessionId: id }));
    this.#watchQueue.set(id, asked);
    const done = () => {
      if (this.#watchQueue.get(id) === asked) this.#watchQueue.delete(id);
    };
    asked.then(done, done);
    return asked;
  }

  // A folder that cannot be watched (the system's limits reached, say) leaves its row as it was
  // last read; the page says so once, naming the first, until every watch is in place again.
  #notWatched(id, error) {
    console.warn('not watching the files of', id, error);
    if (!this.#watchRefs.has(id)) return;
    const first = this.#unwatched.size === 0;
    this.#unwatched.set(id, String(error));
    if (!first) return;
    const say = () => {
      const title = this.rows.find((r) => r.session_id === id)?.title ?? id;
      toast('warn', fill(get(t)('watch.failed'), { s: title, e: String(error) }));
    };
    // A watch asked as the page starts may fail before the fleet is read: the session's title
    // comes with its row.
    if (this.snapshot) say();
    else this.ready().then(say, say);
  }

  // A watch sees only what changes once it is in place: a write between a view's read of the
  // folder and the watch would stay unseen until the next one. So a watch just placed counts as
  // a change of its folder, and every view that follows the folder reads it again.
  #placed(id) {
    if (!this.#watchRefs.has(id)) return;
    this.#host.dispatch(EVENTS.worktreeChanged.name, { session_id: id });
  }

  #unwatch(id) {
    const refs = (this.#watchRefs.get(id) ?? 0) - 1;
    if (refs > 0) {
      this.#watchRefs.set(id, refs);
      return;
    }
    this.#watchRefs.delete(id);
    this.#watchedWorktree.delete(id);
    this.#unwatched.delete(id);
    this.#inTurn(id, 'unwatch_worktree').catch(() => {});
  }
}

// The page's one fleet.
export const fleet = new Fleet();
