#pragma once
// tolva_core::converge::loop_run: the converge loop, driving a worktree through rounds of review,
// triage, fix and verify until an exit rule fires, the round limit is reached or it is cancelled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolva-core/src/converge/interfaces.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/terminate.hpp"
#include "tolva-core/src/converge/verify.hpp"

namespace tolva_core::converge {

// What a run is about to do.
struct Baseline {  // the verify before the first round
  bool operator==(const Baseline&) const = default;
};
struct Reviewing {  // reported again before replicate reviews and before a re-review
  uint64_t round = 0;
  bool operator==(const Reviewing&) const = default;
};
struct Fixing {
  uint64_t round = 0;
  uint64_t findings = 0;  // how many go to the fixer
  bool operator==(const Fixing&) const = default;
};
struct Verifying {
  uint64_t round = 0;
  bool operator==(const Verifying&) const = default;
};
using Phase = std::variant<Baseline, Reviewing, Fixing, Verifying>;

class OutsideState;
struct Snapshot;

// A fix pass about to start: the round, what its review found and triage made of it, the
// worktree and the other checkouts as they are before it.
struct PassStart {
  uint64_t round = 0;
  SeverityCounts found;
  uint64_t needs_decision = 0;
  uint64_t suppressed = 0;
  const Snapshot& before;
  const OutsideState& outside;
};

// Everything one run needs, moved into it and owned by it until it ends.
struct ConvergeRun {
  std::filesystem::path worktree;  // reviews, fixes, reads and verify all work here
  std::filesystem::path repo;      // key of the repository's verify lock
  std::optional<std::filesystem::path> build_cache;
  // None: every verify discovers the commands afresh from the worktree's build files.
  std::optional<std::vector<Command>> commands;
  ConvergeConfig config;
  std::unique_ptr<Reviewer> reviewer;
  std::unique_ptr<Fixer> fixer;
  CancelFlag cancel;                           // null: the run cannot be cancelled
  std::map<std::string, DenyRule> deny_rules;  // by fingerprint
  std::function<void(const Phase&)> on_phase;  // may be empty
  // Told before each fix pass, so that a caller can keep what the pass's round would need if
  // the process died during it; may be empty. What it throws is dropped.
  std::function<void(const PassStart&)> on_pass;
};

// How a run ended, with its rounds, the questions it raised and the last review that reached
// triage (none when no round did).
struct ConvergeOutcome {
  Exit exit;
  Ledger ledger;
  DecisionQueue queue;
  std::optional<ReviewOutcome> last_review;
};

// Called once per finished round, on the run's thread, before the row joins the run's ledger,
// with the questions the round raised (in the order raised, also those the queue refused), so the
// caller can store both at once. A callback that throws (the row could not be stored) ends the
// run at once with its exception.
using RoundCallback = std::function<void(const LedgerRow&, const std::vector<QueueItem>&)>;

// Runs the loop on the calling thread until it ends. A failed review ends the run with its
// error, unchanged (base::Error), and its round gets no row. No change goes unrecorded: a cancel
// set before a fix pass skips the pass, and a pass that was stopped (a cancel, its time-out),
// that failed, or that pointed the worktree's `.git` elsewhere still gets its round's row (what it
// wrote, unverified, and the question for what it wrote outside the worktree) before the run ends
// Cancelled or with the pass's error (the refusal of the `.git`, when it was pointed elsewhere).
// Checks killed while the run is being stopped leave their round unverified too. Verify problems
// and write-set failures are never errors of the run; a check that could not start ends the run
// ChecksNotRun (before the first round when the baseline verify found it).
ConvergeOutcome run_converge(ConvergeRun run, const RoundCallback& on_round);

// A round's verify status: skipped when verify is off, no checks for an empty report, passed
// when every check passed, else timed out when any check timed out, else failed when a check
// ran and failed, else not run (a check could not start).
VerifyStatus verify_status(const VerifyReport& report, bool verify_enabled);

// Appends each finding of `more` that `list` does not hold yet (same file, same line or both
// without, same message once trimmed), in order. Severity is not compared.
void union_findings(std::vector<Finding>& list, const std::vector<Finding>& more);

// The question a fix pass raises when files outside its worktree changed while it ran (the
// strays, absolute paths), or files git ignores in it that no diff shows (relative paths); one of
// the two is not empty. Its fingerprint is its own for each time it is raised, so no earlier
// denial can silence it.
QueueItem outside_question(uint64_t round, const std::vector<std::string>& strays,
                           const std::vector<std::string>& ignored = {});

namespace loop_run {

// The given commands (even none), or the worktree's discovered ones when there is no list.
VerifyReport verify_once(const VerifyRunner& runner,
                         const std::optional<std::vector<Command>>& commands);

// Hands the phase to the run's on_phase, when it has one.
void phase(const ConvergeRun& run, const Phase& phase);

// The reviewer's and the fixer's money together; none only when neither knows.
std::optional<double> spent(const ConvergeRun& run);

}  // namespace loop_run

}  // namespace tolva_core::converge
