#pragma once
// tolva_core::converge store: a session's converge state kept in its record in the session store
// (the ledger, the decisions queue, the in-flight mark) and the ending of runs whose process died.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/terminate.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/records.hpp"

namespace tolva_core::converge {

using session::SessionManager;

// The deny rules a converge run may use, and how many stale ones were dropped to get them.
struct DenyRules {
  std::map<std::string, DenyRule> rules;
  size_t dropped = 0;
};

// Each change is one read-modify-write of the session's record under the store's rules.
std::optional<session::ConvergeState> get_converge(const SessionManager& store,
                                                   std::string_view id);
// Resets the ledger and marks the run in flight in this process. After a run that was cut off
// (interrupted or failed) its rows stay and the new run's follow them: the answer is the last
// kept round, 0 after a reset.
uint64_t start_ledger(const SessionManager& store, std::string_view id);
// A finished round of a run in flight: its row and the questions it raised, in one write, so a
// run that dies later leaves both.
void record_round(const SessionManager& store, std::string_view id, LedgerRow row,
                  const std::vector<QueueItem>& raised);
// Records the run's exit and clears its in-flight mark.
void finish_ledger(const SessionManager& store, std::string_view id, const Exit& exit);
// Ends a run marked in flight that its process no longer runs (the caller holds its run lock):
// its rows and questions kept, `since` (what changed after its last row) appended when given,
// with the questions `raised` for it, and `exit` (interrupted unless given) as its end. False
// when no run was marked.
bool end_orphaned_run(const SessionManager& store, std::string_view id,
                      std::optional<LedgerRow> since = std::nullopt,
                      const std::vector<QueueItem>& raised = {},
                      std::optional<LedgerExit> exit = std::nullopt);
// Keeps in the mark a fix pass about to start: the worktree before it, and the pass.
void note_pass(const SessionManager& store, std::string_view id,
               session::RunInFlight::Baseline baseline, session::RunInFlight::Pass pass);
// Clears the in-flight mark of a run that failed; its ledger stays as it was.
void clear_in_flight(const SessionManager& store, std::string_view id);
// The worktree the rounds were about is gone: its rows, exit and questions go with it. The
// settings and the deny rules stay; a session without converge state is left as it is.
void end_converge(const SessionManager& store, std::string_view id);
bool raise_decision(const SessionManager& store, std::string_view id, QueueItem item);
bool decide(const SessionManager& store, std::string_view id, std::string_view fingerprint,
            Decision decision);
void set_converge_config(const SessionManager& store, std::string_view id, ConvergeConfig config);
void set_converge_enabled(const SessionManager& store, std::string_view id, bool enabled);
// Never fails. A queue of another identity version gives no rules: it is emptied, set to the
// current version, and stored when that dropped a rule.
DenyRules deny_rules(const SessionManager& store, std::string_view id);

// Notes in the in-flight mark of the session's run what `worktree` holds now, so that after this
// process dies the next start can count what changed after it. Never fails: a worktree git
// cannot describe is not noted, and the last note stands.
void note_run_baseline(const SessionManager& store, std::string_view id,
                       const std::filesystem::path& worktree);

// Ends the run the session's record shows in flight although it runs no more (the caller holds
// its run lock): its rows and questions kept, with a row more for the fix pass it was in (what
// the round's review found and what the worktree changed after the noted baseline, verify
// skipped) or, between passes, for what the worktree changed after its last row when anything
// did; the question about what the pass wrote outside the worktree; and `exit` (interrupted
// unless given) as its end. False when nothing was marked. Throws when the store cannot keep it.
bool end_run_left_in_flight(const SessionManager& store, std::string_view id,
                            std::optional<LedgerExit> exit = std::nullopt);

// Ends, as interrupted, the runs that the session records show in flight although no process
// holds their run lock (the process died). Never fails.
void end_orphaned_runs();

}  // namespace tolva_core::converge
