// The diff of the session the review panel shows, a few files at a time: the host's index of
// every file (path, line counts, drawn rows, the new lines it shows) and the diff's key first,
// then the text of the files the panel is about to draw, parsed as it arrives. So a change of
// thousands of files costs the page the files it shows. One request of the session is on its way
// at a time: an index asked for meanwhile is asked once it is in, and comes before any part.
import { invoke } from '../../../lib/host.js';
import { parseDiff } from '../../../lib/diff/diff.js';
import { afterNextFrameShown } from '../../../lib/frames.js';
import { isLongDiff } from './diffWindow.js';

// An index entry and a parsed part are one file when the path and the text are the same.
const fileId = (entry) => `${entry.path}\u0000${entry.key}`;

export class DiffParts {
  // Index entries in diff order: {path, added, removed, rows, shown, key, hunks}, `hunks` null
  // until the file's text arrived. Replaced whole; an entry is replaced when its hunks arrive.
  files = $state.raw([]);
  key = $state(null);
  error = $state('');
  loading = $state(false);
  indexed = $state(false); // an index arrived; with no files, there are no changes

  #sessionId;
  #onIndex;
  #running = false;
  #stale = false;
  #closed = false;
  #wanted = { from: 0, to: 0 };
  #needed = new Set();
  #idle = [];

  // `onIndex(key, changed)` follows every index, `changed` when its key is another.
  /**
   * @param {string} sessionId
   * @param {{ onIndex?: (key: string, changed: boolean) => void }} [options]
   */
  constructor(sessionId, { onIndex = () => {} } = {}) {
    this.#sessionId = sessionId;
    this.#onIndex = onIndex;
  }

  // Asks for the index again (a change in the worktree, a refresh).
  refresh() {
    this.#stale = true;
    this.#run();
  }

  // The files [from, to) are near the view: their text is fetched unless it is here.
  want(from, to) {
    this.#wanted = { from, to };
    this.#run();
  }

  // Fetches file `i` whatever the view; resolves once nothing more is on its way.
  async ensure(i) {
    if (this.files[i] && !this.files[i].hunks) {
      this.#needed.add(i);
      this.#run();
    }
    await this.settled();
  }

  // Resolves once nothing is on its way.
  settled() {
    if (!this.#running) return Promise.resolve();
    return new Promise((resolve) => this.#idle.push(resolve));
  }

  // The session is no longer shown: answers on their way are dropped.
  close() {
    this.#closed = true;
  }

  async #run() {
    if (this.#running || this.#closed) return;
    this.#running = true;
    try {
      while (!this.#closed) {
        if (this.#stale) {
          this.#stale = false;
          await this.#loadIndex();
          continue;
        }
        const range = this.#missing();
        if (!range) break;
        await this.#loadFiles(range);
      }
    } finally {
      this.#running = false;
      for (const resolve of this.#idle.splice(0)) resolve();
    }
  }

  // The first run of files without text among those needed, else among those wanted.
  #missing() {
    if (this.key === null) return null;
    const files = this.files;
    for (const i of this.#needed) {
      this.#needed.delete(i);
      if (files[i] && !files[i].hunks) return { from: i, to: i + 1 };
    }
    const to = Math.min(this.#wanted.to, files.length);
    let from = Math.max(0, this.#wanted.from);
    while (from < to && files[from].hunks) from += 1;
    if (from >= to) return null;
    let end = to;
    while (end > from && files[end - 1].hunks) end -= 1;
    return { from, to: end };
  }

  async #loadIndex() {
    this.loading = true;
    try {
      /** @type {import('../../../lib/records.js').DiffIndex | null} */
      const index = await invoke('worktree_diff_index', { sessionId: this.#sessionId });
      if (this.#closed) return;
      const key = index?.diff_key ?? null;
      const changed = key !== this.key;
      if (changed) {
        // A file whose text is the same as in the diff before keeps what was fetched of it.
        const before = new Map(this.files.map((f) => [fileId(f), f]));
        this.files = (index?.files ?? []).map(
          (entry) => before.get(fileId(entry)) ?? { ...entry, hunks: null },
        );
        this.key = key;
      }
      this.error = '';
      this.indexed = true;
      this.#onIndex(key, changed);
    } catch (err) {
      if (this.#closed) return;
      this.#fail(err);
    } finally {
      if (!this.#closed) this.loading = false;
    }
  }

  async #loadFiles({ from, to }) {
    const key = this.key;
    let text;
    try {
      text = await invoke('worktree_diff_files', { sessionId: this.#sessionId, diffKey: key, from, to });
    } catch (err) {
      if (!this.#closed) this.#fail(err);
      return;
    }
    if (this.#closed || key !== this.key) return;
    // The worktree moved on since the index: the new one tells what there is to fetch.
    if (typeof text !== 'string') {
      this.#stale = true;
      return;
    }
    const parsed = parseDiff(text);
    // A long part is laid out after the next frame, so a click made meanwhile is answered first.
    if (isLongDiff(parsed)) {
      await afterNextFrameShown();
      if (this.#closed || key !== this.key) return;
    }
    const files = this.files.slice();
    for (let i = from; i < to && i < files.length; i++) {
      files[i] = { ...files[i], hunks: parsed[i - from]?.hunks ?? [] };
    }
    this.files = files;
  }

  #fail(err) {
    this.error = String(err);
    this.files = [];
    this.key = null;
    this.indexed = false;
  }
}
