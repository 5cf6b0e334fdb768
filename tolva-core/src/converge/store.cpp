/*
 * Keeps a session's converge state inside its session record and closes runs that stopped without
 * recording an end. Writes go through a store update whose callback edits the data and answers
 * whether to save it, so a callback that answers false leaves the record as it was. A run goes
 * from start_ledger, which sets the in-flight mark, through notes and rounds to finish_ledger,
 * which clears it. A mark that outlives its run leads end_orphaned_runs to take the run lock,
 * measure the worktree against the noted baseline and store what was left over, with an exit.
 */
#include "tolva-core/src/converge/store.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <utility>

#include "base/src/time.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/run_lock.hpp"

namespace tolva_core::converge {

namespace fs = std::filesystem;
using session::ConvergeState;
using session::RunInFlight;
using session::SessionData;

namespace {

// `change(state, created)` edits the state and answers whether to save; a state created here is
// stored only then.
template <class Fn>
bool with_converge(const SessionManager& store, std::string_view id, Fn&& change) {
  return store.update(id, [&](SessionData& data) {
    // Read before emplace() fills the optional; end_converge needs it to store nothing for a
    // session that had no state.
    bool created = !data.converge;
    if (created) data.converge.emplace();
    return change(*data.converge, created);
  });
}

}  // namespace

std::optional<ConvergeState> get_converge(const SessionManager& store, std::string_view id) {
  return store.get_session(id).converge;
}

uint64_t start_ledger(const SessionManager& store, std::string_view id) {
  uint64_t kept = 0;
  with_converge(store, id, [&](ConvergeState& s, bool) {
    // Rows for rounds 1 and 2 with an interrupted exit give 2, and only the exit goes. A cut-off
    // run without rows takes the other branch and gives 0.
    if (s.ledger.exit && s.ledger.exit->cut_off() && !s.ledger.rows.empty()) {
      kept = s.ledger.rows.back().round;
      s.ledger.exit.reset();
    } else {
      s.ledger = {};
    }
    // Replaces an older mark whole, so its baseline and pass cannot be taken for this run's.
    s.in_flight = RunInFlight{static_cast<uint64_t>(::getpid()), base::now()};
    return true;
  });
  return kept;
}

void record_round(const SessionManager& store, std::string_view id, LedgerRow row,
                  const std::vector<QueueItem>& raised) {
  with_converge(store, id, [&](ConvergeState& s, bool) {
    s.ledger.push(std::move(row));
    for (const QueueItem& item : raised) s.queue.raise(item);
    // A pass left in the mark would make left_by() add a second row for this round if the process
    // died next.
    if (s.in_flight) s.in_flight->pass.reset();  // the pass is in its row now
    return true;
  });
}

void finish_ledger(const SessionManager& store, std::string_view id, const Exit& exit) {
  with_converge(store, id, [&](ConvergeState& s, bool) {
    // This is the overload on a ledger, not a recursion. Exit and mark change in one write, so the
    // record does not show a finished run as still in flight.
    finish_ledger(s.ledger, exit);
    s.in_flight.reset();
    return true;
  });
}

void clear_in_flight(const SessionManager& store, std::string_view id) {
  with_converge(store, id, [](ConvergeState& s, bool) {
    bool marked = s.in_flight.has_value();
    s.in_flight.reset();
    return marked;
  });
}

void end_converge(const SessionManager& store, std::string_view id) {
  with_converge(store, id, [](ConvergeState& s, bool created) {
    // Worked out before the clearing below. A state with nothing but settings and deny rules is
    // not rewritten.
    const bool held = !s.ledger.rows.empty() || s.ledger.exit || !s.queue.items.empty();
    s.ledger = {};
    s.queue.items.clear();
    return !created && held;
  });
}

bool end_orphaned_run(const SessionManager& store, std::string_view id,
                      std::optional<LedgerRow> since, const std::vector<QueueItem>& raised,
                      std::optional<LedgerExit> exit) {
  return with_converge(store, id, [&](ConvergeState& s, bool) {
    // Tested inside the update, since the caller's earlier read may be out of date; a run that has
    // ended meanwhile gets no second exit.
    if (!s.in_flight) return false;
    if (since) s.ledger.push(std::move(*since));
    for (const QueueItem& item : raised) s.queue.raise(item);
    s.ledger.exit = exit ? std::move(*exit) : LedgerExit::interrupted();
    s.in_flight.reset();
    return true;
  });
}

void note_pass(const SessionManager& store, std::string_view id, RunInFlight::Baseline baseline,
               RunInFlight::Pass pass) {
  with_converge(store, id, [&](ConvergeState& s, bool) {
    if (!s.in_flight) return false;
    s.in_flight->baseline = std::move(baseline);
    s.in_flight->pass = std::move(pass);
    return true;
  });
}

bool raise_decision(const SessionManager& store, std::string_view id, QueueItem item) {
  return with_converge(store, id,
                       [&](ConvergeState& s, bool) { return s.queue.raise(std::move(item)); });
}

bool decide(const SessionManager& store, std::string_view id, std::string_view fingerprint,
            Decision decision) {
  return store.update(id, [&](SessionData& data) {
    // Skips with_converge because a session without converge state has no question to decide, and
    // none should be created for it.
    return data.converge && data.converge->queue.decide(fingerprint, std::move(decision));
  });
}

void set_converge_config(const SessionManager& store, std::string_view id, ConvergeConfig config) {
  with_converge(store, id, [&](ConvergeState& s, bool) {
    s.config = config;
    s.enabled = true;
    return true;
  });
}

void set_converge_enabled(const SessionManager& store, std::string_view id, bool enabled) {
  with_converge(store, id, [&](ConvergeState& s, bool) {
    // A new state starts enabled, so enabling a session without one stores nothing, while
    // disabling it stores a new state.
    if (s.enabled == enabled) return false;
    s.enabled = enabled;
    return true;
  });
}

DenyRules deny_rules(const SessionManager& store, std::string_view id) {
  DenyRules result;
  try {
    store.update(id, [&](SessionData& data) {
      if (!data.converge) return false;
      auto& queue = data.converge->queue;
      if (queue.identity_version == kCurrentIdentityVersion) {
        result.rules = queue.deny_rules;
        return false;
      }
      // Fingerprints of another scheme would deny the wrong findings: drop the queue's contents.
      result.dropped = queue.deny_rules.size();
      queue.deny_rules.clear();
      queue.items.clear();
      queue.identity_version = kCurrentIdentityVersion;
      // Two rules and three items give true and the emptied queue is stored; no rules and three
      // items give false, and the record keeps its old queue.
      return result.dropped > 0;
    });
  } catch (const std::exception&) {
    // A queue that could not be stored emptied still gives no rules.
  }
  return result;
}

void note_run_baseline(const SessionManager& store, std::string_view id, const fs::path& worktree) {
  try {
    // Taken before the update, so git does not run inside the read-modify-write and a throw leaves
    // the last note in place.
    Snapshot snapshot = WriteSet::snapshot(worktree);
    RunInFlight::Baseline baseline{.worktree = worktree.string(),
                                   .stash = std::move(snapshot.stash),
                                   .untracked = std::move(snapshot.untracked),
                                   .ignored = std::move(snapshot.ignored)};
    with_converge(store, id, [&](ConvergeState& s, bool) {
      if (!s.in_flight) return false;
      s.in_flight->baseline = std::move(baseline);
      // This baseline is for the time between passes; a pass left beside it would be measured from
      // the wrong point.
      s.in_flight->pass.reset();
      return true;
    });
  } catch (const std::exception&) {
  }
}

namespace {

// What the run left unrecorded: the row of the pass it was in, or of what the worktree changed
// after its last row (none when nothing did, or when it cannot be told), and the question for
// what the pass wrote outside the worktree.
struct Left {
  std::optional<LedgerRow> row;
  std::vector<QueueItem> raised;
};

// Needs `state.in_flight` to be set: it is dereferenced without a test.
Left left_by(const ConvergeState& state) {
  const RunInFlight& mark = *state.in_flight;
  Left left;
  std::optional<WriteSet> written;
  std::error_code ec;
  // With `ec` a missing directory answers false instead of throwing. `written` then stays empty,
  // which means unknown, not unchanged.
  if (mark.baseline && fs::is_directory(mark.baseline->worktree, ec)) {
    try {
      written = WriteSet::since(
          mark.baseline->worktree,
          Snapshot{mark.baseline->stash, mark.baseline->untracked,
                   mark.baseline->ignored.value_or(std::map<std::string, std::string>{})});
      // Only a pass's own ignored writes are asked about, and only against a mark that noted
      // the ignored files.
      if (!mark.pass || !mark.baseline->ignored) written->ignored.clear();
    } catch (const std::exception&) {
    }
  }
  // Between passes a row needs a change that was measured. A pass gets its row even without one,
  // or its review's findings would be lost.
  if (!mark.pass && (!written || written->paths.empty())) return left;
  LedgerRow row;
  // After a last row of round 1 this gives 2, and 1 when there are no rows; a pass brings its own
  // number instead.
  row.round = state.ledger.rows.empty() ? 1 : state.ledger.rows.back().round + 1;
  if (mark.pass) {
    row.round = mark.pass->round;
    row.found = mark.pass->found;
    row.needs_decision = mark.pass->needs_decision;
    row.suppressed = mark.pass->suppressed;
  }
  if (written) {
    row.added_lines = written->added;
    row.removed_lines = written->removed;
    row.ignored_written = written->ignored;
  }
  row.verify = VerifyStatus::Skipped;
  std::vector<std::string> strays;
  if (mark.pass && mark.pass->outside) {
    if (auto outside = OutsideState::from_text(*mark.pass->outside)) {
      // A failed comparison loses only the strays; the row and a question about ignored files can
      // still follow.
      try {
        strays = outside->changed_since();
      } catch (const std::exception&) {
      }
    }
  }
  if (mark.pass && (!strays.empty() || !row.ignored_written.empty())) {
    left.raised.push_back(outside_question(mark.pass->round, strays, row.ignored_written));
  }
  left.row = std::move(row);
  return left;
}

}  // namespace

bool end_run_left_in_flight(const SessionManager& store, std::string_view id,
                            std::optional<LedgerExit> exit) {
  auto state = get_converge(store, id);
  if (!state || !state->in_flight) return false;
  // Works on a copy, outside any update. The run lock the caller holds keeps another run from
  // replacing the mark before the write below.
  Left left = left_by(*state);
  return end_orphaned_run(store, id, std::move(left.row), left.raised, std::move(exit));
}

void end_orphaned_runs() {
  try {
    SessionManager store;
    for (const auto& session : store.list_sessions(500, 0)) {
      try {
        auto state = get_converge(store, session.id);
        if (!state || !state->in_flight) continue;
        // A run still going holds this lock, so its mark must stay. Once taken, the lock is held
        // to the end of the loop body, and the state is read again under it.
        auto lock = session::RunLock::try_take(store.sessions_dir(), session.id);
        if (lock) end_run_left_in_flight(store, session.id);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tolva_core::converge
