// Answers that arrive for a selection the user has already left must not land. Every load of a
// kind (merge target, worktree path, converge queue, ...) takes a ticket; only the newest ticket
// of its kind, for the session still selected, may apply its answer.

export class Sequence {
  #tickets = new Map();

  // Runs `load` for `sessionId`. Resolves {ok: true, value} or {ok: false, error} when the
  // answer is still wanted, and {stale: true} when a newer load of the kind started or the
  // selection moved on (`selected()` gives the session selected now).
  async run(kind, sessionId, selected, load) {
    const ticket = (this.#tickets.get(kind) ?? 0) + 1;
    this.#tickets.set(kind, ticket);
    const fresh = () => this.#tickets.get(kind) === ticket && selected() === sessionId;
    let outcome;
    try {
      outcome = { ok: true, value: await load() };
    } catch (error) {
      outcome = { ok: false, error };
    }
    return fresh() ? outcome : { stale: true };
  }
}
