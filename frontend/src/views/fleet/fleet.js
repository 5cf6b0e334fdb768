// The fleet table's rules that need no component: ages, line counts, Shift ranges and the bulk
// run over the selected sessions.

// Age of a row's `updated_at` as the table shows it.
export function fleetAge(updatedAt, now = Date.now()) {
  const at = updatedAt ? Date.parse(updatedAt) : NaN;
  if (Number.isNaN(at)) return '—';
  const seconds = Math.max(0, (now - at) / 1000);
  if (seconds < 45) return 'now';
  if (seconds < 3600) return `${Math.round(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)}h`;
  return `${Math.round(seconds / 86400)}d`;
}

// A row's changed lines, or null when there is nothing to show ("—").
export function lineCounts(row) {
  const added = row?.added ?? 0;
  const removed = row?.removed ?? 0;
  return added === 0 && removed === 0 ? null : { added, removed };
}

// The selection after a click on row `index`'s box. A plain click toggles that row and becomes
// the anchor; Shift adds every row from the anchor to this one, both included. Shift with no
// anchor toggles only this row.
export function clickSelection(selected, anchor, index, ids, shift) {
  const next = new Set(selected);
  if (shift && anchor !== null && anchor !== undefined && anchor < ids.length) {
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    for (let i = from; i <= to; i++) next.add(ids[i]);
  } else if (next.has(ids[index])) {
    next.delete(ids[index]);
  } else {
    next.add(ids[index]);
  }
  return { selected: next, anchor: index };
}

export const BULK_COMMANDS = {
  converge: 'start_converge',
  merge: 'merge_worktree',
  discard: 'discard_worktree',
};

// A session that an action failed for, with the host's reason: "keen-yak (converge is off)".
export function failureOf(name, err) {
  const why = typeof err === 'string' ? err : (err?.message ?? String(err));
  return why ? `${name} (${why})` : name;
}

// Runs one bulk action over `ids`, one command after another (never in parallel). Returns the
// number that succeeded, those that failed as their names (the title, else the id's first 8)
// each with the host's reason, and the ids that were acted on, failed or not.
export async function runBulk(action, ids, { invoke, titleOf, warn = console.warn }) {
  const cmd = BULK_COMMANDS[action];
  let ok = 0;
  const failed = [];
  for (const id of ids) {
    try {
      await invoke(cmd, { sessionId: id });
      ok += 1;
    } catch (err) {
      failed.push(failureOf(titleOf(id) || String(id).slice(0, 8), err));
      warn(`${action} failed for ${id}:`, err);
    }
  }
  return { ok, failed };
}

// Whether a key event comes from a field the user is typing into.
export function inField(event) {
  const el = event.target;
  if (!el || !el.tagName) return false;
  const tag = el.tagName.toLowerCase();
  return tag === 'input' || tag === 'textarea' || tag === 'select' || el.isContentEditable === true;
}
