// Whole converge runs: a session worktree with a planted fault, a real check script, the engine
// reviewer and the agent fixer on the fake agent CLI, one scenario per way a run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/converge/loop_run.hpp"
#include "tolva-core/src/converge/testing/session_fixture.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using testing::fix_run;
using testing::json;
using testing::model_finding;
using testing::review_run;

const char* kCalc = "add() {\n  echo $(($1 + $2))\n}\n";
const char* kBuggy = "add() {\n  echo $(($1 - $2))\n}\n";
// Every run of the check is logged, and a wrong sum names the test and the file.
const char* kCheck =
    "echo ran >> ../../check.log\n"
    ". ./calc.sh\n"
    "[ \"$(add 2 3)\" = 5 ] || { echo 'FAILED check.sh::add_sums (calc.sh)'; exit 1; }\n";

const json kOffByOne = model_finding("HIGH", "calc.sh", 2,
                                     "add is off by one in its operator. Fix: add, not subtract.");

class ScenarioTest : public testing::SessionTest {
 protected:
  // A run of the engine reviewer and the agent fixer (or `fixer`) over the session, checked by
  // check.sh.
  ConvergeOutcome converge(uint64_t max_rounds, CancelFlag cancel = nullptr,
                           std::function<void(const Phase&)> on_phase = {},
                           std::unique_ptr<Fixer> fixer = nullptr) {
    ConvergeRun run;
    run.worktree = worktree_;
    run.repo = repo_;
    run.commands =
        std::vector<Command>{Command::make(CheckKind::Test, {"sh", "check.sh"}, "tolva.toml")};
    run.config.max_rounds = max_rounds;
    run.reviewer = std::make_unique<EngineReviewer>(fake_config(), agent::ToolsForRun{});
    run.fixer = fixer ? std::move(fixer)
                      : std::make_unique<AgentFixer>(fake_config(), agent::ToolsForRun{});
    run.cancel = std::move(cancel);
    run.on_phase = std::move(on_phase);
    return run_converge(std::move(run),
                        [this](const LedgerRow& row, const std::vector<QueueItem>& raised) {
                          rows_.push_back(row);
                          raised_.insert(raised_.end(), raised.begin(), raised.end());
                        });
  }

  std::string check_log() const {
    std::error_code ec;
    if (!fs::exists(home() / "check.log", ec)) return "";
    return base::testing::read_file(home() / "check.log");
  }

  std::vector<LedgerRow> rows_;
  std::vector<QueueItem> raised_;
};

TEST_F(ScenarioTest, ConvergedOnceTheFixerMendsTheFault) {
  // The notes keep the session's change from vanishing once the fault is mended.
  make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}},
               {{"calc.sh", kBuggy}, {"notes.txt", "Sums.\n"}});
  use_runs({review_run({kOffByOne}), review_run({}, 5), fix_run({{"calc.sh", kCalc}})});
  ConvergeOutcome outcome = converge(3);
  EXPECT_EQ(outcome.exit, Exit(Converged{0}));
  EXPECT_EQ(outcome.ledger.exit->label, "converged");
  EXPECT_EQ(base::testing::read_file(worktree_ / "calc.sh"), kCalc);
  ASSERT_EQ(rows_.size(), 2u);
  EXPECT_EQ(rows_[0].found.high, 1u);
  EXPECT_EQ(rows_[0].fixed, 1u);
  EXPECT_EQ(rows_[0].added_lines, 1u);
  EXPECT_EQ(rows_[0].removed_lines, 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Passed);
  EXPECT_EQ(rows_[0].review_turns, 3u);
  EXPECT_EQ(rows_[0].review_looked, true);
  ASSERT_TRUE(rows_[0].cost_usd);
  EXPECT_DOUBLE_EQ(*rows_[0].cost_usd, 0.3);  // the review's 0.1 and the fix's 0.2
  EXPECT_EQ(rows_[1].found.total(), 0u);
  EXPECT_EQ(rows_[1].fixed, 0u);
  EXPECT_EQ(rows_[1].review_turns, 3u);
  EXPECT_EQ(outcome.ledger.rows.size(), 2u);
  ASSERT_TRUE(outcome.last_review);
  EXPECT_TRUE(outcome.last_review->findings.empty());
  EXPECT_EQ(outcome.last_review->summary, "Looked at the change.");
  EXPECT_EQ(outcome.queue.open_count(), 0u);
}

// A check whose failure names no test.
const char* kUnnamedCheck =
    "echo ran >> ../../check.log\n"
    ". ./calc.sh\n"
    "[ \"$(add 2 3)\" = 5 ] || { echo broken; exit 1; }\n";

TEST_F(ScenarioTest, StalledRepeatFailAndCapped) {
  struct Case {
    const char* name;
    const char* check;
    const char* session_calc;
    std::vector<json> runs;
    uint64_t max_rounds;
    const char* label;
    size_t rows;
    // What check.log holds at the end: the worktree never changes, so the checks run once and
    // every round's verify is the baseline's report again.
    std::string checks;
  };
  json style1 = model_finding("LOW", "calc.sh", 1, "The name is terse. Fix: rename it.");
  json style2 = model_finding("LOW", "check.sh", 2, "Quote the path. Fix: quote it.");
  std::vector<Case> cases{
      // Nothing found, though the reviewer looked, and nothing seen before.
      {"stalled", kCheck, kCalc, {review_run({}, 5)}, 3, "stalled", 1, "ran\n"},
      // The same named test fails round after round.
      {"verify repeat fail",
       kCheck,
       kBuggy,
       {review_run({style1}, 5)},
       3,
       "verify-repeat-fail",
       2,
       "ran\n"},
      // New findings every round and a failure that names no test: the round limit ends it.
      {"capped",
       kUnnamedCheck,
       kBuggy,
       {review_run({style1}), review_run({style2})},
       2,
       "capped",
       2,
       "ran\n"},
  };
  for (const Case& c : cases) {
    rows_.clear();
    for (const char* dir : {"repo", "worktrees", "fake"}) fs::remove_all(home() / dir);
    fs::remove(home() / "check.log");
    make_session({{"calc.sh", kCalc}, {"check.sh", c.check}},
                 {{"calc.sh", c.session_calc}, {"notes.txt", "Sums.\n"}});
    use_runs(c.runs);
    ConvergeOutcome outcome = converge(c.max_rounds);
    EXPECT_EQ(outcome.ledger.exit->label, c.label) << c.name;
    EXPECT_EQ(rows_.size(), c.rows) << c.name;
    EXPECT_EQ(check_log(), c.checks) << c.name;
  }
}

TEST_F(ScenarioTest, NeedsDecisionQueuesTheQuestion) {
  make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}},
               {{"calc.sh", kCalc + std::string("# more\n")}});
  use_runs({review_run(
      {model_finding("MEDIUM", "calc.sh", 2,
                     "This changes the public api of add for its callers. Fix: keep it.")})});
  ConvergeOutcome outcome = converge(3);
  EXPECT_EQ(outcome.exit, Exit(Converged{1}));
  ASSERT_EQ(outcome.queue.items.size(), 1u);
  const QueueItem& item = outcome.queue.items[0];
  EXPECT_EQ(item.file, "calc.sh");
  EXPECT_EQ(item.symbol, std::nullopt);  // shell has no grammar here
  EXPECT_EQ(item.reason, QueueReason(Gated{GatedCategory::PublicApi}));
  EXPECT_EQ(item.round, 1u);
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].needs_decision, 1u);
  EXPECT_EQ(rows_[0].fixed, 0u);
  EXPECT_EQ(check_log(), "ran\n");  // nothing changed after the baseline's run
}

TEST_F(ScenarioTest, TrippedRoundSkipsVerify) {
  make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}}, {{"calc.sh", kBuggy}});
  use_runs({review_run({kOffByOne}), fix_run({{"tests/calc_test.sh", "exit 0\n"}})});
  std::vector<Phase> phases;
  ConvergeOutcome outcome = converge(3, nullptr, [&](const Phase& p) { phases.push_back(p); });
  ASSERT_TRUE(std::holds_alternative<Tripped>(outcome.exit));
  EXPECT_NE(std::get<Tripped>(outcome.exit).reason.find("added tests/calc_test.sh"),
            std::string::npos);
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
  EXPECT_EQ(check_log(), "ran\n");  // the baseline only
  std::vector<Phase> expected{Baseline{}, Reviewing{1}, Fixing{1, 1}};
  EXPECT_EQ(phases, expected);
}

// The agent's half-done edit is in the round's row before the run ends Cancelled.
TEST_F(ScenarioTest, CancelledWhileAFixPassHangs) {
  make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}}, {{"calc.sh", kBuggy}});
  use_runs({review_run({kOffByOne}),
            json{{"match", testing::kFixMatch},
                 {"steps", json::array({{{"wait_user", true}},
                                        {{"write_file", "calc.sh"}, {"text", "add() {\n"}}})},
                 {"then", "hang"}}});
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread setter;
  ConvergeOutcome outcome = converge(3, cancel, [&](const Phase& phase) {
    if (!std::holds_alternative<Fixing>(phase)) return;
    setter = std::thread([this, cancel] {
      // Once the agent has written its half of the fix.
      for (int i = 0; i < 600 && base::testing::read_file(worktree_ / "calc.sh") != "add() {\n";
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      cancel->store(true);
    });
  });
  setter.join();
  EXPECT_EQ(outcome.exit, Exit(Cancelled{}));
  EXPECT_EQ(outcome.ledger.exit->label, "cancelled");
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].fixed, 0u);
  EXPECT_EQ(rows_[0].added_lines, 0u);
  EXPECT_EQ(rows_[0].removed_lines, 2u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
  EXPECT_EQ(outcome.ledger.rows.size(), 1u);
  EXPECT_EQ(base::testing::read_file(worktree_ / "calc.sh"), "add() {\n");
  EXPECT_EQ(check_log(), "ran\n");
}

// However a fix pass fails, what it wrote is in its round's row before the run ends with its
// error: the write set, an unverified check, and the question for its write into the main
// checkout; the worktree stays as the pass left it.
TEST_F(ScenarioTest, AFailedFixPassStillGetsItsRowBeforeTheRunEnds) {
  enum class Pass { Agent, Headless };
  struct Case {
    const char* name;
    Pass fixer;
    json steps;  // after the pass's writes
    json end;    // the rest of the fake's run: "then", "exit_code"
    std::string error;
    uint64_t fixed = 0;
  };
  const fs::path evil = home() / "evil.git";
  const json kill_me = {{"spawn", {"sh", "-c", "kill -9 $PPID"}}};
  const json headless_report = {{"print", {{"is_error", true}, {"result", "gave up halfway"}}}};
  std::vector<Case> cases{
      {"killed",
       Pass::Agent,
       {kill_me, {{"sleep_ms", 30000}}},
       {{"then", "hang"}},
       "converge fix pass failed"},
      {"error result",
       Pass::Agent,
       {testing::result_step("Could not finish.", 2, 0.2, /*is_error=*/true)},
       {},
       "converge fix pass failed"},
      {"headless exits non-zero",
       Pass::Headless,
       {{{"stderr", "crashed"}}},
       {{"then", "exit"}, {"exit_code", 1}},
       "failed: crashed"},
      {"headless reports is_error",
       Pass::Headless,
       {headless_report},
       {{"then", "exit"}},
       "failed: gave up halfway"},
      {".git repointed",
       Pass::Agent,
       {{{"write_file", ".git"}, {"text", "gitdir: " + evil.string() + "\n"}},
        testing::result_step("Fixed.", 2, 0.2)},
       {},
       "its .git does not point at the git folder this repository registered for it",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows_.clear();
    raised_.clear();
    for (const char* dir : {"repo", "worktrees", "fake", "evil.git"}) fs::remove_all(home() / dir);
    fs::remove(home() / "check.log");
    make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}}, {{"calc.sh", kBuggy}});
    base::testing::git(home(), {"init", "-q", "--bare", evil.string()});
    const fs::path stray = repo_ / "notes.md";

    json pass = c.end;
    pass["match"] = c.fixer == Pass::Agent ? testing::kFixMatch : "acceptEdits";
    json steps = json::array();
    if (c.fixer == Pass::Agent) {
      steps.push_back({{"wait_user", true}});
    } else {
      pass["initialize"] = false;
      steps.push_back({{"read_stdin", true}});
    }
    steps.push_back({{"write_file", "calc.sh"}, {"text", "add() {\n  echo $(($1 +\n"}});
    steps.push_back({{"write_file", stray.string()}, {"text", "The fixer was here.\n"}});
    for (const json& step : c.steps) steps.push_back(step);
    pass["steps"] = steps;
    use_runs({review_run({kOffByOne}), pass});

    std::unique_ptr<Fixer> fixer;
    if (c.fixer == Pass::Headless) {
      fixer = std::make_unique<CliFixer>(tembrik::testing::fake_claude_path().string(),
                                         CliFixer::claude_code().arguments());
    }
    std::string error;
    try {
      converge(3, nullptr, {}, std::move(fixer));
      ADD_FAILURE() << "the run succeeded";
    } catch (const base::Error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;

    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].round, 1u);
    EXPECT_EQ(rows_[0].found.high, 1u);
    EXPECT_EQ(rows_[0].fixed, c.fixed);
    EXPECT_EQ(rows_[0].added_lines, 1u);
    EXPECT_EQ(rows_[0].removed_lines, 2u);
    EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
    EXPECT_EQ(check_log(), "ran\n");  // the baseline only
    EXPECT_EQ(base::testing::read_file(worktree_ / "calc.sh"), "add() {\n  echo $(($1 +\n");
    EXPECT_EQ(base::testing::read_file(stray), "The fixer was here.\n");
    ASSERT_EQ(raised_.size(), 1u);
    EXPECT_EQ(raised_[0].file, stray.string());
    EXPECT_EQ(raised_[0].round, 1u);
    EXPECT_NE(raised_[0].question.find("files outside this session's worktree changed"),
              std::string::npos)
        << raised_[0].question;
  }
}

// A check whose program is missing judges nothing: found by the baseline, the run ends before any
// review; found after a fix pass, the round keeps it as not run, and the run ends on it rather
// than charging the change with a failure.
TEST_F(ScenarioTest, ACheckThatCannotStartEndsTheRunAndIsNoFailure) {
  const char* kLinted =
      "sleep 1\n"
      ". ./calc.sh\n"
      "[ \"$(add 2 3)\" = 5 ] || { echo 'FAILED check.sh::add_sums (calc.sh)'; exit 1; }\n"
      "tolva-no-such-linter .\n";
  make_session({{"calc.sh", kCalc}, {"check.sh", kLinted}}, {{"calc.sh", kBuggy}});
  use_runs({review_run({kOffByOne}), fix_run({{"calc.sh", kCalc}})});
  ConvergeOutcome outcome = converge(3);
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].fixed, 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::NotRun);
  EXPECT_TRUE(rows_[0].failing_tests.empty());
  ASSERT_EQ(rows_[0].checks.size(), 1u);
  EXPECT_EQ(rows_[0].checks[0].end, CheckEnd::NotRun);
  EXPECT_EQ(rows_[0].checks[0].program, "tolva-no-such-linter");
  EXPECT_EQ(rows_[0].checks[0].command, "sh check.sh");
  // The round's time holds the baseline's verify and its own.
  EXPECT_GE(rows_[0].duration_secs, 2u);
  EXPECT_EQ(outcome.exit, Exit(ChecksNotRun{rows_[0].checks}));
  EXPECT_EQ(outcome.ledger.exit->label, "checks-not-run");
  EXPECT_EQ(outcome.ledger.exit->checks, rows_[0].checks);

  // The same check on the mended code: the baseline already cannot run it.
  rows_.clear();
  for (const char* dir : {"repo", "worktrees", "fake"}) fs::remove_all(home() / dir);
  make_session({{"calc.sh", kCalc}, {"check.sh", kLinted}}, {{"notes.txt", "Sums.\n"}});
  tembrik::testing::FakeCli& fake = use_runs({review_run({kOffByOne})});
  outcome = converge(3);
  EXPECT_TRUE(rows_.empty());
  ASSERT_TRUE(std::holds_alternative<ChecksNotRun>(outcome.exit));
  EXPECT_EQ(std::get<ChecksNotRun>(outcome.exit).checks.at(0).program, "tolva-no-such-linter");
  EXPECT_FALSE(outcome.last_review);
  EXPECT_EQ(fake.invocations(), 0u);  // no agent was started
}

// What a pass leaves where no diff of the worktree shows it still needs a human.
TEST_F(ScenarioTest, AFixersTagIsAnOutsideWriteAndKeepsTheRunFromConvergingClean) {
  make_session({{"calc.sh", kCalc}, {"check.sh", kCheck}},
               {{"calc.sh", kBuggy}, {"notes.txt", "Sums.\n"}});
  json fix = fix_run({{"calc.sh", kCalc}});
  fix["steps"].insert(fix["steps"].end() - 1,
                      json{{"spawn", {"git", "tag", "main", "HEAD"}}, {"wait", true}});
  use_runs({review_run({kOffByOne}), review_run({}, 5), fix});
  ConvergeOutcome outcome = converge(3);
  EXPECT_EQ(outcome.exit, Exit(Converged{1}));
  EXPECT_EQ(outcome.ledger.exit->label, "needs-decision");
  EXPECT_FALSE(outcome.ledger.exit->is_clean);
  ASSERT_EQ(raised_.size(), 1u);
  const fs::path common = fs::canonical(repo_ / ".git");
  EXPECT_EQ(raised_[0].file, (common / "refs" / "tags" / "main").string());
  EXPECT_EQ(raised_[0].round, 1u);
}

TEST_F(ScenarioTest, AReviewErrorEndsTheRunWithoutARowForItsRound) {
  make_session({{"calc.sh", kCalc}, {"check.sh", kUnnamedCheck}}, {{"calc.sh", kBuggy}});
  use_runs({review_run({model_finding("LOW", "calc.sh", 1, "Terse name. Fix: rename.")}),
            json{{"match", testing::kReviewMatch},
                 {"steps", json::array({{{"wait_user", true}}, {{"exit", 0}}})}}});
  try {
    converge(3);
    FAIL() << "the run succeeded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "converge review failed");
    EXPECT_NE(std::string(e.what()).find("the agent CLI ended without a result"), std::string::npos)
        << e.what();
  }
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].round, 1u);
}

}  // namespace
}  // namespace tolva_core::converge
