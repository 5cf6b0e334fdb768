#include "tolva-core/src/converge/loop_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/ids.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/converge/checks.hpp"
#include "tolva-core/src/converge/fingerprint.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/triage.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/worktree/manager.hpp"

namespace tolva_core::converge {

namespace {

using pelrin_core::backend::ReviewEffort;
using Clock = std::chrono::steady_clock;

using base::is_set;

// At most this many of the files changed outside the worktree are named in the question.
constexpr size_t kNamedStrays = 20;

// "a, b and 3 more": the first kNamedStrays paths.
std::string name_some(const std::vector<std::string>& paths) {
  std::string named;
  for (size_t i = 0; i < paths.size() && i < kNamedStrays; ++i) {
    if (i) named += ", ";
    named += paths[i];
  }
  if (paths.size() > kNamedStrays) {
    named += fmt::format(" and {} more", paths.size() - kNamedStrays);
  }
  return named;
}

SeverityCounts tally(const std::vector<Finding>& findings) {
  std::vector<std::string_view> severities;
  severities.reserve(findings.size());
  for (const Finding& finding : findings) severities.push_back(finding.severity);
  return SeverityCounts::tally(severities);
}

uint64_t growth(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Whether a check of the report was ended by a signal, as the checks of a run are when the
// application quits under them: its "failure" says nothing about the code.
bool killed_check(const VerifyReport& report) {
  return std::ranges::any_of(report.results, [](const CheckResult& result) {
    const auto* failed = std::get_if<VerifyFailed>(&result.outcome);
    return failed && !failed->exit_code;
  });
}

// One review's result as a replicate thread hands it back.
struct ReviewAnswer {
  std::optional<ReviewOutcome> outcome;
  std::exception_ptr error;
};

// Runs the reviews at once, one thread each, and returns their answers in start order.
std::vector<ReviewAnswer> review_together(Reviewer& reviewer, const std::filesystem::path& worktree,
                                          uint64_t count) {
  std::vector<ReviewAnswer> answers(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    threads.emplace_back([&reviewer, &worktree, &answer = answers[i]] {
      try {
        answer.outcome = reviewer.review(worktree);
      } catch (...) {
        answer.error = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return answers;
}

// The run's state between rounds.
class Loop {
 public:
  Loop(ConvergeRun& run, const RoundCallback& on_round)
      : run_(run),
        on_round_(on_round),
        max_rounds_(run.config.effective_max_rounds()),
        baseline_(CheckBaseline::capture(run.worktree)),
        runner_(run.worktree, run.repo, run.build_cache,
                std::chrono::seconds(run.config.verify_timeout_secs)) {
    queue_.identity_version = kCurrentIdentityVersion;
    queue_.deny_rules = run.deny_rules;
  }

  ConvergeOutcome run() {
    if (run_.cancel) {
      run_.reviewer->stop_on(run_.cancel);
      run_.fixer->stop_on(run_.cancel);
    }
    if (run_.config.verify_enabled) {
      loop_run::phase(run_, Baseline{});
      latest_report_ = verify();
    }
    money_ = loop_run::spent(run_).value_or(0.0);
    Exit pending = Capped{};
    // Checks that cannot start would judge no round: the worktree lacks what they need.
    std::vector<CheckRecord> not_run = latest_report_.not_run();
    const bool checks_run = not_run.empty();
    if (!checks_run) pending = ChecksNotRun{std::move(not_run)};
    for (uint64_t round = 1; round <= max_rounds_ && checks_run; ++round) {
      if (is_set(run_.cancel)) {
        pending = Cancelled{};
        break;
      }
      std::optional<Exit> exit = run_round(round);
      if (exit) {
        pending = std::move(*exit);
        break;
      }
    }
    finish_ledger(ledger_, pending);
    return ConvergeOutcome{std::move(pending), std::move(ledger_), std::move(queue_),
                           std::move(last_review_)};
  }

 private:
  std::optional<ReviewEffort> effort() const { return run_.reviewer->effort(); }

  // The checks' report on the worktree as it stands. When it holds the same files as when the
  // latest report was taken, that report is the answer again: the checks would only repeat it.
  VerifyReport verify() {
    std::optional<WorktreeState> now;
    try {
      now = WriteSet::state(run_.worktree);
      if (!now->exact()) now.reset();
    } catch (const std::exception&) {
      // Without a state to compare, every verify runs.
    }
    if (now && verified_state_ && *now == *verified_state_) return latest_report_;
    VerifyReport report = loop_run::verify_once(runner_, run_.commands);
    verified_state_ = std::move(now);
    return report;
  }

  // The round's review after replicates and the re-review of an empty answer.
  ReviewOutcome review(uint64_t round, uint64_t& replicates, uint64_t& added,
                       const std::optional<ReviewEffort>& start) {
    Reviewer& reviewer = *run_.reviewer;
    loop_run::phase(run_, Reviewing{round});
    ReviewOutcome outcome = reviewer.review(run_.worktree);

    replicates = run_.config.effective_review_replicates();
    size_t primary = outcome.findings.size();
    if (replicates >= 2) {
      loop_run::phase(run_, Reviewing{round});
      for (ReviewAnswer& answer : review_together(reviewer, run_.worktree, replicates - 1)) {
        if (answer.error) std::rethrow_exception(answer.error);
        union_findings(outcome.findings, answer.outcome->findings);
      }
    }
    added = outcome.findings.size() - primary;

    // An empty answer from a reviewer that took no more than one turn per run did not open a
    // file; it gets one more chance.
    if (outcome.findings.empty()) {
      std::optional<ReviewEffort> now = effort();
      if (now) {
        uint64_t runs = growth(now->agent_runs, start ? start->agent_runs : 0);
        uint64_t turns = growth(now->agent_turns, start ? start->agent_turns : 0);
        if (runs > 0 && turns <= runs) {
          loop_run::phase(run_, Reviewing{round});
          ReviewOutcome again = reviewer.review(run_.worktree);
          if (!again.findings.empty()) outcome = std::move(again);
        }
      }
    }
    return outcome;
  }

  // What one round has learnt so far, handed from phase to phase.
  struct Round {
    uint64_t number = 0;
    Clock::time_point started;
    ReviewEffort at_start;
    uint64_t replicates = 1, added = 0;
    std::vector<Finding> findings;
    std::optional<RoundSources> sources;
    TriageResult triaged;
    std::vector<Fingerprint> fresh;
    bool fixing = false;
    Snapshot snapshot;
    uint64_t fixed = 0;
    bool skipped = false;
    std::optional<FixPassStopped> stopped;
    std::exception_ptr failed;            // the error the run ends with once the round is recorded
    std::optional<OutsideState> outside;  // the other checkouts before the pass
    bool repointed = false;
    bool cancel_sample = false;
    std::vector<QueueItem> raised;
    bool cut_short = false;
    WriteSet written;
    std::optional<double> cost;
    CheckTamper tamper;
    VerifyReport report;
    VerifyStatus status = VerifyStatus::Skipped;
    FailureSignature signature;
    LedgerRow row;
  };

  // One round; the exit it ends the run with, or none to go on. Throws when the review failed
  // (without a row) or the fix pass failed or timed out (after its row); a cancel returns
  // Cancelled.
  std::optional<Exit> run_round(uint64_t number) {
    Round r;
    r.number = number;
    // The first round's time includes the baseline verify, which it is judged against.
    r.started = number == 1 ? run_started_ : Clock::now();
    if (std::optional<ReviewEffort> start = effort()) r.at_start = *start;
    if (!review_round(r)) return Cancelled{};
    triage_round(r);
    fix_round(r);
    measure_round(r);
    verify_round(r);
    record_row(r);
    return judge_round(r);
  }

  // The round's review; false when it was broken off by a cancel.
  bool review_round(Round& r) {
    ReviewOutcome outcome;
    try {
      outcome = review(r.number, r.replicates, r.added, r.at_start);
    } catch (const std::exception&) {
      // A review broken off because the run was cancelled (its agent killed on quit) wrote
      // nothing: the round ends without a row, as a cancel at its top would.
      if (is_set(run_.cancel)) return false;
      throw;
    }
    last_review_ = outcome;
    r.findings = outcome.findings;
    return true;
  }

  void triage_round(Round& r) {
    // Each file is read and parsed once for the whole triage; what the last fix pass left and
    // nobody changed since keeps the parse taken after that pass.
    if (fixed_sources_) {
      r.sources.emplace(run_.worktree, std::move(*fixed_sources_));
    } else {
      r.sources.emplace(run_.worktree);
    }
    fixed_sources_.reset();
    TriageInput input{.worktree = run_.worktree,
                      .report = &latest_report_,
                      .rewritten = &rewritten_,
                      .auto_apply_mechanical = run_.config.auto_apply_mechanical,
                      .round = r.number,
                      .sources = &*r.sources};
    r.triaged = triage(r.findings, queue_, input);

    for (const FindingFacts& facts : r.triaged.facts) {
      if (!seen_.contains(facts.fingerprint)) r.fresh.push_back(facts.fingerprint);
    }

    // A round with nothing to fix measures no write set: no pass ran that could have written.
    r.fixing = !r.triaged.fix_list.empty();
    if (r.fixing) {
      try {
        r.snapshot = WriteSet::snapshot(run_.worktree);
      } catch (const std::exception&) {
        r.snapshot = Snapshot{};
      }
    }
  }

  // A cancel set before the pass skips it; a pass stopped by a cancel or its time-out, or that
  // failed, still gets its row, with what it wrote, before the run ends.
  void fix_round(Round& r) {
    if (r.fixing && is_set(run_.cancel)) {
      r.skipped = true;
    } else if (r.fixing) {
      const TriageResult& triaged = r.triaged;
      registered_git_dir();  // known before the pass may point the worktree elsewhere
      r.outside = OutsideState::capture(run_.worktree);
      if (run_.on_pass) {
        try {
          run_.on_pass(PassStart{.round = r.number,
                                 .found = tally(r.findings),
                                 .needs_decision = triaged.needs_decision,
                                 .suppressed = triaged.suppressed,
                                 .before = r.snapshot,
                                 .outside = *r.outside});
        } catch (const std::exception&) {
        }
      }
      loop_run::phase(run_, Fixing{r.number, triaged.fix_list.size()});
      try {
        run_.fixer->apply(run_.worktree, triaged.fix_list);
      } catch (const FixPassStopped& e) {
        r.stopped = e;
      } catch (const std::exception& e) {
        // A pass that broke because its run was cancelled (its agent killed) was stopped.
        const auto* error = dynamic_cast<const base::Error*>(&e);
        if (error && is_set(run_.cancel)) {
          r.stopped = FixPassStopped(FixPassStopped::Why::Cancelled, *error);
        } else {
          r.failed = std::current_exception();
        }
      }
      if (!r.stopped && !r.failed) {
        // The code as the pass left it, each file read once; a file it did not change keeps
        // the triage's parse.
        r.fixed = triaged.fix_list.size();
        RoundSources after(run_.worktree, std::move(*r.sources));
        for (const Finding& finding : triaged.fix_list) {
          rewritten_.insert(after.get(finding.file).identify(finding.line).fingerprint());
        }
        fixed_sources_ = std::move(after);
      }
    }
    // A fix pass may point the worktree's `.git` at a git folder of its own making, whose
    // configuration git would read: the write set is then taken through the registered git
    // folder, the tamper check (git run in the worktree) is left out, and the run ends with the
    // refusal after the round's row.
    if (r.fixing && !r.skipped) {
      try {
        check_registered();
      } catch (const base::Error&) {
        r.repointed = true;
        r.failed = std::current_exception();
      }
    }
  }

  // What the round's pass wrote, inside the worktree and out, what it did to the checks'
  // configuration, and what the round cost.
  void measure_round(Round& r) {
    r.cancel_sample = is_set(run_.cancel);
    r.raised = std::move(r.triaged.raised);
    std::vector<std::string> strays;
    if (r.outside) strays = r.outside->changed_since();
    // A round whose pass did not run to its end, or that had nothing to fix when the cancel came,
    // is recorded as it stands: nothing is verified or judged, and the run ends after its row.
    r.cut_short = r.skipped || r.stopped || r.failed || (r.cancel_sample && !r.fixing);

    // The tamper check only reads the worktree and the real index, the write set only a scratch
    // copy of it: they run side by side, as both mostly wait for git.
    std::future<CheckTamper> tampered;
    if (!r.repointed) {
      tampered = std::async(std::launch::async, [this] { return baseline_.diff(run_.worktree); });
    }
    if (r.fixing) {
      try {
        r.written = WriteSet::since(run_.worktree, r.snapshot,
                                    r.repointed ? registered_git_dir() : std::nullopt);
      } catch (const std::exception&) {
        r.written = WriteSet{};
      }
    }
    // Tolva reverts nothing outside the worktree, nor any ignored file in it; a human must look,
    // so the run cannot end clean while this is open.
    if (!strays.empty() || !r.written.ignored.empty()) {
      QueueItem item = outside_question(r.number, strays, r.written.ignored);
      r.raised.push_back(item);
      queue_.raise(std::move(item));
    }

    if (std::optional<double> spent = loop_run::spent(run_)) {
      double difference = *spent - money_;
      money_ = *spent;
      if (difference > 0) r.cost = difference;
    }

    r.tamper = tampered.valid() ? tampered.get() : CheckTamper{};
    r.tamper.add_written(CheckBaseline::touched_by(r.written.paths));
  }

  // A round that changed what its checks are judged by trips without running a single check
  // from the changed configuration.
  void verify_round(Round& r) {
    if (run_.config.verify_enabled && r.tamper.empty() && !r.cut_short) {
      loop_run::phase(run_, Verifying{r.number});
      r.report = verify();
      r.status = verify_status(r.report, true);
      // Checks killed as the run was stopped (the application quitting under them) did not
      // judge the code: the round is cut short as any other stopped round.
      if (is_set(run_.cancel) && killed_check(r.report)) {
        r.report = VerifyReport{};
        r.status = VerifyStatus::Skipped;
        r.cut_short = true;
        verified_state_.reset();
      }
    } else {
      verified_state_.reset();  // the round's empty report stands for no state of the worktree
    }
    r.signature = r.report.signature();
  }

  // The round's row, handed to the caller and kept in the ledger. A row the caller cannot keep
  // ends the run with the caller's error, before anything more.
  void record_row(Round& r) {
    LedgerRow& row = r.row;
    row.round = r.number;
    row.found = tally(r.findings);
    row.fixed = r.fixed;
    row.recurrent = r.triaged.recurrent;
    row.needs_decision = r.triaged.needs_decision;
    row.suppressed = r.triaged.suppressed;
    row.added_lines = r.written.added;
    row.removed_lines = r.written.removed;
    row.verify = r.status;
    row.failing_tests.assign(r.signature.begin(), r.signature.end());
    row.cost_usd = r.cost;
    if (std::optional<ReviewEffort> end = effort()) {
      uint64_t runs = growth(end->agent_runs, r.at_start.agent_runs);
      uint64_t turns = growth(end->agent_turns, r.at_start.agent_turns);
      row.review_turns = static_cast<uint32_t>(turns);
      if (runs != 0) row.review_looked = runs < turns;
    }
    if (r.replicates >= 2) {
      row.replicates = static_cast<uint32_t>(r.replicates);
      row.replicate_findings = r.added;
    }
    row.duration_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.started).count());
    row.checks = r.report.unpassed();
    row.ignored_written = r.written.ignored;

    if (on_round_) on_round_(row, r.raised);
    ledger_.push(row);
  }

  // How the recorded round ends the run, if it does.
  std::optional<Exit> judge_round(Round& r) {
    if (r.failed) std::rethrow_exception(r.failed);
    if (r.stopped && r.stopped->why() == FixPassStopped::Why::TimedOut) {
      throw static_cast<const base::Error&>(*r.stopped);
    }
    if (r.cut_short) return Cancelled{};
    // A check that could not start says nothing about the change: no failure, no repeat.
    if (std::vector<CheckRecord> not_run = r.report.not_run(); !not_run.empty()) {
      return ChecksNotRun{std::move(not_run)};
    }

    RoundFacts facts;
    facts.previous_signature = previous_signature_;
    facts.findings = r.triaged.facts;
    facts.tamper = r.tamper;
    facts.report = r.report;
    facts.round = r.number;
    facts.max_rounds = max_rounds_;
    facts.seen = seen_;
    facts.returned = r.triaged.returned_fingerprints;
    facts.open_questions = queue_.open_count();
    facts.review_looked = r.row.review_looked;
    std::optional<Exit> exit = terminate::evaluate(facts);

    seen_.insert(r.fresh.begin(), r.fresh.end());
    previous_signature_ =
        r.signature.empty() ? std::nullopt : std::optional<FailureSignature>(r.signature);
    latest_report_ = std::move(r.report);

    if (exit) return exit;
    if (r.cancel_sample) return Cancelled{};
    return std::nullopt;
  }

  // Throws worktree::registered_git_dir's refusal when the worktree's `.git` no longer points at
  // the git folder the repository registered for it; nothing to check outside a git repository.
  void check_registered() {
    const std::filesystem::path& common = common_git_dir();
    if (!common.empty()) worktree::registered_git_dir(common, run_.worktree);
  }

  // The git folder the repository registered for the worktree, found the first time it is asked
  // for (before any fix pass); none outside a git repository. Throws check_registered's refusal.
  const std::optional<std::filesystem::path>& registered_git_dir() {
    if (!registered_git_dir_) {
      const std::filesystem::path& common = common_git_dir();
      registered_git_dir_ = common.empty() ? std::optional<std::filesystem::path>()
                                           : worktree::registered_git_dir(common, run_.worktree);
    }
    return *registered_git_dir_;
  }

  // The repository's common git folder; empty when the repository is none.
  const std::filesystem::path& common_git_dir() {
    if (!common_git_dir_) {
      common_git_dir_ = worktree::common_git_dir(run_.repo).value_or(std::filesystem::path());
    }
    return *common_git_dir_;
  }

  ConvergeRun& run_;
  const RoundCallback& on_round_;
  Clock::time_point run_started_ = Clock::now();
  uint64_t max_rounds_;
  Ledger ledger_;
  DecisionQueue queue_;
  std::set<Fingerprint> seen_;
  std::set<Fingerprint> rewritten_;
  // The fixed files as the last fix pass left them, for the next round's triage.
  std::optional<RoundSources> fixed_sources_;
  CheckBaseline baseline_;
  VerifyRunner runner_;
  VerifyReport latest_report_;
  // The worktree's state when latest_report_ was taken; none when it is not a report of checks
  // that ran, or the state could not be told.
  std::optional<WorktreeState> verified_state_;
  std::optional<FailureSignature> previous_signature_;
  double money_ = 0.0;
  std::optional<ReviewOutcome> last_review_;
  std::optional<std::filesystem::path> common_git_dir_;  // empty: the repository is none
  std::optional<std::optional<std::filesystem::path>> registered_git_dir_;  // once asked for
};

}  // namespace

VerifyStatus verify_status(const VerifyReport& report, bool verify_enabled) {
  if (!verify_enabled) return VerifyStatus::Skipped;
  if (report.results.empty()) return VerifyStatus::NoChecks;
  bool all_passed = true, any_timed_out = false;
  for (const CheckResult& result : report.results) {
    all_passed = all_passed && std::holds_alternative<VerifyPassed>(result.outcome);
    any_timed_out = any_timed_out || std::holds_alternative<VerifyTimedOut>(result.outcome);
  }
  if (all_passed) return VerifyStatus::Passed;
  if (any_timed_out) return VerifyStatus::TimedOut;
  // A check that could not start is no failure of the change; one that ran and failed is.
  bool any_failed = std::ranges::any_of(report.results, [](const CheckResult& result) {
    return !std::holds_alternative<VerifyPassed>(result.outcome) && !result.not_run_program();
  });
  return any_failed ? VerifyStatus::Failed : VerifyStatus::NotRun;
}

void union_findings(std::vector<Finding>& list, const std::vector<Finding>& more) {
  for (const Finding& finding : more) {
    std::string message = base::trim(finding.message);
    bool known = std::ranges::any_of(list, [&](const Finding& have) {
      return have.file == finding.file && have.line == finding.line &&
             base::trim(have.message) == message;
    });
    if (!known) list.push_back(finding);
  }
}

ConvergeOutcome run_converge(ConvergeRun run, const RoundCallback& on_round) {
  if (!run.reviewer) throw base::Error("converge run has no reviewer");
  if (!run.fixer) throw base::Error("converge run has no fixer");
  Loop loop(run, on_round);
  return loop.run();
}

QueueItem outside_question(uint64_t round, const std::vector<std::string>& strays,
                           const std::vector<std::string>& ignored) {
  std::string named = name_some(strays);
  std::string what;
  if (!strays.empty()) {
    what = fmt::format("files outside this session's worktree changed: {}", named);
  }
  if (!ignored.empty()) {
    if (!what.empty()) what += "; and ";
    what += fmt::format(
        "files git ignores changed in this session's worktree, which no diff, check record or "
        "merge shows: {}",
        name_some(ignored));
    named += (named.empty() ? "" : "\n") + name_some(ignored);
  }
  base::Time raised_at = base::now();
  std::string question = fmt::format(
      "While the fix pass of round {} ran, {}. They may be the fixer's writes; Tolva reverted "
      "nothing. Check them before you merge.",
      round, what);
  std::string print = base::sha256_hex24(
      fmt::format("outside-writes\n{}\n{}\n{}", round, base::format_rfc3339(raised_at), named));
  return QueueItem{print,
                   question,
                   "HIGH",
                   strays.empty() ? ignored.front() : strays.front(),
                   std::nullopt,
                   std::nullopt,
                   NotAutoApplicable{"the fix pass changed files outside its worktree"},
                   std::nullopt,
                   raised_at,
                   round};
}

namespace loop_run {

VerifyReport verify_once(const VerifyRunner& runner,
                         const std::optional<std::vector<Command>>& commands) {
  if (commands) return runner.run_commands(*commands);
  return runner.run();
}

void phase(const ConvergeRun& run, const Phase& phase) {
  if (run.on_phase) run.on_phase(phase);
}

std::optional<double> spent(const ConvergeRun& run) {
  std::optional<double> reviewer = run.reviewer ? run.reviewer->spent_usd() : std::nullopt;
  std::optional<double> fixer = run.fixer ? run.fixer->spent_usd() : std::nullopt;
  if (!reviewer && !fixer) return std::nullopt;
  return reviewer.value_or(0.0) + fixer.value_or(0.0);
}

}  // namespace loop_run

}  // namespace tolva_core::converge
