// fleetActions.svelte.js: what the fleet view does with sessions: a new one from its bar, and
// the bulk converge, merge and discard over the sessions ticked in its table.
import { get } from 'svelte/store';
import { toast } from '../../lib/activity.js';
import { fleet as pageFleet } from '../../lib/fleet.svelte.js';
import { confirm, invoke } from '../../lib/host.js';
import { actionError, fill } from '../../lib/i18n.js';
import { navigate } from '../../lib/router.js';
import { t } from '../../lib/stores.js';
import { ignoredFiles, ignoredList, withLines } from '../../lib/worktreeFiles.js';
import { convergeModel } from '../cockpit/convergeState.svelte.js';
import { runBulk } from './fleet.js';

export class FleetActions {
  // The bulk action running: "converge", "merge" or "discard".
  busy = $state(null);

  // The page's fleet and converge state in the view, models of their own in a test.
  constructor(fleet = pageFleet, converge = convergeModel) {
    this.fleet = fleet;
    this.converge = converge;
  }

  // A session with no title yet, opened in the cockpit; a failure is said where it happened.
  async create() {
    try {
      await invoke('create_session', { title: null });
    } catch (error) {
      toast('error', actionError(get(t), 'sidebar.newSession', error));
      return;
    }
    navigate('/');
  }

  // Runs `action` over the sessions `chosen`, one after another, once a merge or a discard is
  // confirmed; `titleOf(id)` names a session in the question and the failures. Whether every
  // session succeeded (the ticks may then go).
  async bulk(action, chosen, titleOf) {
    if (this.busy || chosen.length === 0) return false;
    const words = get(t);
    if (action === 'merge' || action === 'discard') {
      const question =
        action === 'merge'
          ? words('fleet.confirmMerge', { n: chosen.length })
          : await this.#discardQuestion(chosen, titleOf);
      const yes = await confirm(question).catch(() => false);
      if (!yes) return false;
    }
    this.busy = action;
    try {
      const { ok, failed } = await runBulk(action, chosen, { invoke, titleOf });
      if (action === 'discard') for (const id of chosen) this.converge.ended(id);
      if (failed.length > 0) {
        toast.warn(fill(words('fleet.batchPartial'), { n: ok, f: failed.join(', ') }));
        return false;
      }
      toast.success(words('fleet.batchDone', { n: ok }));
      return true;
    } finally {
      this.busy = null;
      for (const id of chosen) this.fleet.refreshRow(id);
    }
  }

  // The question of a bulk discard names what goes besides the changes: the terminals with
  // their agents, and each worktree's ignored files.
  async #discardQuestion(chosen, titleOf) {
    const words = get(t);
    const named = [];
    for (const id of chosen) {
      const list = ignoredList(words, await ignoredFiles(invoke, id));
      if (list) named.push(`${titleOf(id)}: ${list}`);
    }
    return withLines(
      words('fleet.confirmDiscard', { n: chosen.length }),
      words('fleet.discardEndsTerminals'),
      named.length ? fill(words('worktree.ignoredFiles'), { f: named.join('; ') }) : '',
    );
  }
}
