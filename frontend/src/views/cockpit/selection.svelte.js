// selection.svelte.js: the selected session and what is read about it (its record, the branch a
// merge would land on, its worktree folder). The header and the sidebar show a clicked session at
// once; the selection itself lands once its record is in, and answers for a session left behind
// are dropped.
import { toast } from '../../lib/activity.js';
import { afterNextFrameShown } from '../../lib/frames.js';
import { EVENTS } from '../../lib/events.js';
import { invoke, listen } from '../../lib/host.js';
import { lastComponent } from '../../lib/paths.js';
import { lastSession } from '../../lib/prefs.js';
import { text } from './errorLine.svelte.js';
import { autoPick } from './rows.js';
import { Sequence } from './sequence.js';

export class Selection {
  id = $state(null);
  // The session whose get_session is on its way: the header and the sidebar show it already.
  selecting = $state(null);
  // The selected session's record, as get_session or create_session answered it.
  info = $state(null);
  // The session the page's address asked for, which automatic selection leaves alone.
  urlSession = $state(null);
  mergeTarget = $state(null);
  worktreePath = $state(null);

  row = $derived(this.#rowOf(this.id));
  // What the header shows: the session being selected, from its fleet row, until it is.
  shown = $derived(this.selecting ?? this.id);
  switching = $derived(this.shown !== this.id);
  shownRow = $derived(this.switching ? this.#rowOf(this.shown) : this.row);

  #seq = new Sequence();
  #statusFor = null;

  // The fleet gives the rows; the converge state follows the selected session.
  constructor(fleet, converge, errors) {
    this.fleet = fleet;
    this.converge = converge;
    this.errors = errors;
  }

  #rowOf(id) {
    return this.fleet.rows.find((r) => r.session_id === id) ?? null;
  }

  // Selects the session at once, its record aside (null drops the record and the stored one).
  set(id) {
    this.id = id;
    if (id) lastSession.set(id);
    else {
      this.info = null;
      lastSession.set(null);
    }
  }

  async select(id) {
    // The header and the sidebar show the row at once. The selection itself (its terminal,
    // panels and loads) lands once that frame is on screen: work started while it is being
    // drawn holds it back.
    this.selecting = id;
    const onScreen = afterNextFrameShown();
    const answer = await this.#seq.run(
      'select',
      id,
      () => id,
      async () => {
        const session = await invoke('get_session', { sessionId: id });
        await onScreen;
        return session;
      },
    );
    if (answer.stale) return;
    this.selecting = null;
    if (!answer.ok) {
      console.error('Failed to load session:', answer.error);
      this.errors.say(`Error loading session: ${answer.error}`);
      return;
    }
    this.info = answer.value[0];
    this.set(answer.value[0].session_id);
  }

  // Picks a session among the visible rows when none is asked for. A session being selected
  // counts as asked for: the next row picked after a delete must not be overtaken by this pick.
  autoSelect(visible) {
    if (!this.fleet.snapshot || this.urlSession) return;
    const pick = autoPick(visible, this.selecting ?? this.id, lastSession.get() || null);
    if (pick) this.select(pick);
  }

  // Watches the session's folder, whether or not it has a worktree yet; gives the function that
  // stops watching it.
  watchFolder(id) {
    if (!id) return undefined;
    const stop = this.fleet.watch(id, Boolean(this.#rowOf(id)?.branch));
    // The back end says once per watch when some folder is looked over on a timer instead.
    const stopPartial = listen(EVENTS.worktreePartial.name, ({ payload }) => {
      if (payload?.session_id !== id) return;
      toast('warn', text('watch.partial', { f: lastComponent(payload.folder ?? '') }));
    });
    return () => {
      stopPartial();
      stop?.();
    };
  }

  // A load of a kind for the session, whose answer lands only while it is still selected and no
  // newer load of the kind started.
  #whileSelected(kind, id, load) {
    return this.#seq.run(kind, id, () => this.id, load);
  }

  // The branch a merge of the session would land on.
  loadMergeTarget(id) {
    this.mergeTarget = null;
    if (!id) return;
    this.#whileSelected('target', id, () => invoke('session_merge_target', { sessionId: id })).then((a) => {
      if (!a.stale) this.mergeTarget = a.ok ? (a.value ?? null) : null;
    });
  }

  // The session's worktree folder and its open converge questions, read again at each change
  // made here (`refresh`); a new session starts with neither.
  loadStatus(id, refresh = 0) {
    if (id !== this.#statusFor) {
      this.worktreePath = null;
      this.#statusFor = id;
    }
    this.converge.show(id, refresh);
    if (!id) return;
    this.#whileSelected('status', id, () => invoke('get_worktree_status', { sessionId: id })).then((a) => {
      if (!a.stale) this.worktreePath = a.ok ? (a.value?.path ?? null) : null;
    });
  }
}
