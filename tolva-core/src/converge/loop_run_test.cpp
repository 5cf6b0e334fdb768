// The loop's rules with a scripted reviewer and fixer over a real repository and real checks.
#include "tolva-core/src/converge/loop_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;
using pelrin_core::backend::ReviewEffort;

// One scripted answer: the outcome or the error, and the turns the "agent" took for it.
struct Answer {
  // A string here makes review() throw base::Error with that text; an outcome is returned as it
  // stands.
  std::variant<ReviewOutcome, std::string> result;
  // Each answer adds one agent run, so the default of 3 turns exceeds the runs and an empty answer
  // counts as having looked. One turn does not.
  uint32_t turns = 3;
  double cost = 0.0;
};

// The summary and the verdict are the same whatever the findings, so a test varies just findings,
// turns and cost.
Answer found(std::vector<Finding> findings, uint32_t turns = 3, double cost = 0.0) {
  return Answer{ReviewOutcome{std::move(findings), "s", "APPROVE"}, turns, cost};
}
// The one turn is still added to the effort, because review() counts an answer before it throws.
Answer failure(std::string message) { return Answer{std::move(message), 1, 0.0}; }

// Hands out its answers in order, one per review, from any thread; the last one repeats.
class ScriptedReviewer : public Reviewer {
 public:
  // The list must hold at least one answer, since review() reads the front without checking. With
  // `counts` false, both spent_usd() and effort() report nothing, like a reviewer that keeps no
  // counters.
  ScriptedReviewer(std::vector<Answer> answers, bool counts = true)
      : answers_(answers.begin(), answers.end()), counts_(counts) {}

  ReviewOutcome review(const fs::path&) override {
    // The answer is copied out under the lock, so the throw or return below works on a local value
    // while other replicates call in.
    Answer answer;
    {
      std::lock_guard guard(mutex_);
      ++reviews_;
      answer = answers_.front();
      // The last answer stays in the queue, which is why the front is copied above and not moved
      // from.
      if (answers_.size() > 1) answers_.pop_front();
      // Counted before the error is thrown, so a failed review has its run, turns and cost on
      // record too.
      effort_.agent_runs += 1;
      effort_.agent_turns += answer.turns;
      effort_.cost_usd += answer.cost;
    }
    if (auto* message = std::get_if<std::string>(&answer.result)) throw base::Error(*message);
    return std::get<ReviewOutcome>(answer.result);
  }
  std::optional<double> spent_usd() const override {
    // No value means that spending is unknown, which differs from the 0.0 a counting reviewer
    // reports before it has spent anything.
    if (!counts_) return std::nullopt;
    std::lock_guard guard(mutex_);
    return effort_.cost_usd;
  }
  std::optional<ReviewEffort> effort() const override {
    if (!counts_) return std::nullopt;
    std::lock_guard guard(mutex_);
    return effort_;
  }
  int reviews() const {
    std::lock_guard guard(mutex_);
    return reviews_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  bool counts_;
  ReviewEffort effort_;
  int reviews_ = 0;
};

// Runs `on_apply` for every pass, records what it was handed, and spends `per_pass` on each.
class ScriptedFixer : public Fixer {
 public:
  // With `per_pass` at 0 the fixer's spending stays unset, not 0.0, so it looks like a fixer that
  // cannot tell its cost.
  explicit ScriptedFixer(std::function<void(const std::vector<Finding>&)> on_apply = {},
                         double per_pass = 0.0)
      : on_apply_(std::move(on_apply)), per_pass_(per_pass) {}
  void apply(const fs::path&, const std::vector<Finding>& findings) override {
    // The pass is recorded and charged before the callback runs, so a callback that throws still
    // leaves its pass in `passes`.
    passes.push_back(findings);
    if (per_pass_ > 0) spent = spent.value_or(0.0) + per_pass_;
    if (on_apply_) on_apply_(findings);
  }
  std::optional<double> spent_usd() const override { return spent; }

  std::vector<std::vector<Finding>> passes;
  // Public so that a test can set the amount directly without running a pass.
  std::optional<double> spent;

 private:
  std::function<void(const std::vector<Finding>&)> on_apply_;
  double per_pass_;
};

// The run owns its reviewer and fixer and drops them at its end; these let the test look at the
// scripted ones afterwards.
struct SharedReviewer : Reviewer {
  explicit SharedReviewer(std::shared_ptr<Reviewer> r) : inner(std::move(r)) {}
  ReviewOutcome review(const fs::path& w) override { return inner->review(w); }
  std::optional<double> spent_usd() const override { return inner->spent_usd(); }
  std::optional<ReviewEffort> effort() const override { return inner->effort(); }
  std::shared_ptr<Reviewer> inner;
};
struct SharedFixer : Fixer {
  explicit SharedFixer(std::shared_ptr<Fixer> f) : inner(std::move(f)) {}
  void apply(const fs::path& w, const std::vector<Finding>& f) override { inner->apply(w, f); }
  std::optional<double> spent_usd() const override { return inner->spent_usd(); }
  std::shared_ptr<Fixer> inner;
};

// The script's exit status and what it prints are all that differ between the checks built here;
// the kind and the origin stay fixed.
Command sh(std::string script) {
  return Command::make(CheckKind::Test, {"sh", "-c", script}, "tolva.toml");
}

// Commits a small faulty file, then lets each test build a run, adjust it and hand it to go(),
// which collects the rows. The call order is make_run(), then use_fixer() if wanted, then go().
// Rows and phases pile up over several runs in one test, so a test that loops over cases clears
// what it is going to check.
class LoopTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    repo_ = base::testing::make_git_repo(home() / "repo");
    write_file(repo_ / "src/app.js", "function add(a, b) {\n  return a - b;\n}\n");
    base::testing::git(repo_, {"add", "."});
    base::testing::git(repo_, {"commit", "-qm", "app"});
  }

  // A run over the repository with these checks (none: verify finds no commands).
  ConvergeRun make_run(std::vector<Answer> answers, std::vector<Command> commands = {},
                       bool counts = true) {
    ConvergeRun run;
    // Worktree and repository are the same folder by default; a test that needs a linked worktree
    // sets `run.worktree` afterwards.
    run.worktree = repo_;
    run.repo = repo_;
    run.commands = std::move(commands);
    // The fixture keeps a share of the reviewer, so its count can still be read after the run has
    // dropped its own.
    reviewer_ = std::make_shared<ScriptedReviewer>(std::move(answers), counts);
    run.reviewer = std::make_unique<SharedReviewer>(reviewer_);
    // The default fixer changes nothing and returns normally.
    use_fixer(run, std::make_shared<ScriptedFixer>());
    // A test that assigns its own on_phase replaces this recorder, and `phases_` then gets nothing
    // from that run.
    run.on_phase = [this](const Phase& phase) { phases_.push_back(phase); };
    return run;
  }

  // Call this after make_run(), which installs its own fixer and would replace one set earlier.
  // `fixer_` keeps the scripted type, so `passes` stays readable.
  void use_fixer(ConvergeRun& run, std::shared_ptr<ScriptedFixer> fixer) {
    fixer_ = std::move(fixer);
    run.fixer = std::make_unique<SharedFixer>(fixer_);
  }

  // Consumes the run. Rows are stored as they are handed over, so those of finished rounds remain
  // in `rows_` even when run_converge throws.
  ConvergeOutcome go(ConvergeRun run) {
    return run_converge(std::move(run),
                        [this](const LedgerRow& row, const std::vector<QueueItem>& raised) {
                          rows_.push_back(row);
                          raised_.push_back(raised);
                        });
  }

  fs::path repo_;
  std::shared_ptr<ScriptedReviewer> reviewer_;
  std::shared_ptr<ScriptedFixer> fixer_;
  std::vector<Phase> phases_;
  std::vector<LedgerRow> rows_;
  std::vector<std::vector<QueueItem>> raised_;  // per round
};

// The first member is the line, which may be absent; severity, file and message follow.
const Finding kLow{1, "LOW", "src/app.js", "Naming could be clearer."};
// Differs from kLow in line and message, so after kLow it is a new finding and not a repeat.
const Finding kOther{2, "LOW", "src/app.js", "Another small thing."};

TEST_F(LoopTest, RoundLimitIsClampedToOneToFive) {
  struct Case {
    uint64_t max_rounds;
    size_t rounds;
  };
  // Zero is raised to one round, 2 is kept, and 9 is cut to 5.
  for (Case c : {Case{0, 1}, Case{2, 2}, Case{9, 5}}) {
    rows_.clear();
    // A check that fails without naming a test keeps every round going.
    std::vector<Answer> answers;
    // Six different findings are one more than the largest limit, so no round falls back on the
    // repeated last answer.
    for (int i = 0; i < 6; ++i) {
      answers.push_back(found({Finding{1, "LOW", "f" + std::to_string(i) + ".txt", "x"}}));
    }
    ConvergeRun run = make_run(answers, {sh("echo broken; exit 1")});
    run.config.max_rounds = c.max_rounds;
    ConvergeOutcome outcome = go(std::move(run));
    EXPECT_EQ(rows_.size(), c.rounds) << c.max_rounds;
    EXPECT_EQ(outcome.exit, Exit(Capped{})) << c.max_rounds;
    EXPECT_EQ(outcome.ledger.rows.size(), c.rounds);
    EXPECT_EQ(outcome.ledger.exit->label, "capped");
  }
}

TEST_F(LoopTest, ReplicatesAreMergedOnFileLineAndTrimmedMessage) {
  // Differs from kLow in severity and surrounding whitespace alone. Severity is not part of the
  // merge key, so this one is dropped as a duplicate.
  Finding same_spaced{1, "HIGH", "src/app.js", "  Naming could be clearer.\n"};
  Finding other_line{7, "LOW", "src/app.js", "Naming could be clearer."};
  Finding no_line{std::nullopt, "LOW", "src/app.js", "Naming could be clearer."};
  ConvergeRun run = make_run({found({kLow}), found({same_spaced, other_line}), found({no_line})});
  run.config.review_replicates = 3;
  ConvergeOutcome outcome = go(std::move(run));
  ASSERT_TRUE(outcome.last_review);
  EXPECT_EQ(outcome.last_review->findings.size(), 3u);
  EXPECT_EQ(outcome.last_review->findings[0], kLow);  // keeps its own severity
  ASSERT_FALSE(rows_.empty());
  EXPECT_EQ(rows_[0].replicates, 3u);
  // Three merged findings less the one that the first answer holds leaves two that the extra
  // reviews added.
  EXPECT_EQ(rows_[0].replicate_findings, 2u);
  // All three count as low, so the dropped duplicate's HIGH did not carry over.
  EXPECT_EQ(rows_[0].found.low, 3u);
  EXPECT_EQ(reviewer_->reviews(), 3);
  std::vector<Phase> first{Baseline{}, Reviewing{1}, Reviewing{1}};
  EXPECT_EQ(std::vector<Phase>(phases_.begin(), phases_.begin() + 3), first);
}

TEST_F(LoopTest, ReplicateCountsAreClamped) {
  struct Case {
    uint64_t asked;
    int reviews;
    std::optional<uint32_t> replicates;
  };
  // Asking for 0 or 1 gives a single review and leaves the replicate fields unset, while 7 is cut
  // to 5. The single scripted answer repeats for all five.
  for (Case c : {Case{0, 1, std::nullopt}, Case{1, 1, std::nullopt}, Case{7, 5, 5u}}) {
    rows_.clear();
    ConvergeRun run = make_run({found({kLow})});
    run.config.review_replicates = c.asked;
    go(std::move(run));
    EXPECT_EQ(reviewer_->reviews(), c.reviews) << c.asked;
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].replicates, c.replicates) << c.asked;
    // The two replicate fields are set together or not at all.
    EXPECT_EQ(rows_[0].replicate_findings.has_value(), c.replicates.has_value());
  }
}

TEST_F(LoopTest, AFailedReplicateFailsTheRunWithoutARow) {
  // Two good answers do not outweigh one error, whichever replicate receives it.
  ConvergeRun run = make_run({found({kLow}), found({kOther}), failure("replicate broke")});
  run.config.review_replicates = 3;
  try {
    go(std::move(run));
    FAIL() << "the run succeeded";
  } catch (const base::Error& e) {
    // The exact match shows that the loop adds no context of its own to a reviewer's error.
    EXPECT_STREQ(e.what(), "replicate broke");
  }
  EXPECT_TRUE(rows_.empty());
}

TEST_F(LoopTest, AnEmptyAnswerWithoutLookingIsReviewedOnceMore) {
  struct Case {
    std::vector<Answer> answers;
    bool counts;
    int reviews;
    size_t findings;
    // Looked means more turns than runs over all the round's reviews: 5 turns in 2 runs is true, 2
    // in 2 is false, 3 in 1 is true.
    std::optional<bool> looked;
    // Sums both reviews when the reviewer was asked again, so 1 and 4 turns give 5.
    std::optional<uint32_t> turns;
  };
  std::vector<Case> cases{
      // One turn per run: asked again, and the second answer's finding is taken.
      {{found({}, 1), found({kLow}, 4)}, true, 2, 1, true, 5u},
      // Asked again, still empty: it stands and the reviewer did not look.
      {{found({}, 1), found({}, 1)}, true, 2, 0, false, 2u},
      // It looked around (more turns than runs): no second review.
      {{found({}, 3)}, true, 1, 0, true, 3u},
      // No counters: the empty answer stands and the row says nothing of effort.
      {{found({}, 1), found({kLow})}, false, 1, 0, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rows_.clear();
    const Case& c = cases[i];
    // The check passes, so each case is over after one round and the review count belongs to that
    // round alone.
    go(make_run(c.answers, {sh("true")}, c.counts));
    EXPECT_EQ(reviewer_->reviews(), c.reviews) << i;
    ASSERT_EQ(rows_.size(), 1u) << i;
    EXPECT_EQ(rows_[0].found.total(), c.findings) << i;
    EXPECT_EQ(rows_[0].review_looked, c.looked) << i;
    EXPECT_EQ(rows_[0].review_turns, c.turns) << i;
  }
}

TEST_F(LoopTest, VerifyOffRunsNothingAndNeverConverges) {
  // The log lies outside the repository, so a check that writes to it does not change the
  // worktree.
  fs::path log = home() / "checks.log";
  // The check would fail and name the file if it ran. The second round finds nothing, yet without
  // verification even that must not count as converged.
  ConvergeRun run = make_run({found({kLow}), found({})},
                             {sh("echo ran >> " + log.string() + "; echo src/app.js; exit 1")});
  run.config.verify_enabled = false;
  run.config.max_rounds = 2;
  ConvergeOutcome outcome = go(std::move(run));
  EXPECT_FALSE(fs::exists(log));
  // Without this, an empty `rows_` would let the loop below pass with nothing checked.
  ASSERT_FALSE(rows_.empty());
  for (const LedgerRow& row : rows_) EXPECT_EQ(row.verify, VerifyStatus::Skipped);
  EXPECT_TRUE(fixer_->passes.empty());
  EXPECT_FALSE(std::holds_alternative<Converged>(outcome.exit));
  for (const Phase& phase : phases_) {
    EXPECT_FALSE(std::holds_alternative<Baseline>(phase));
    EXPECT_FALSE(std::holds_alternative<Verifying>(phase));
  }
}

// A failing check that prints the file backs up a mechanical finding, so the loop fixes it.
const Finding kBounds{2, "HIGH", "src/app.js", "Off by one in the sum. Fix: add instead."};

// A fix pass that points its worktree's `.git` at a git folder of its own making stops the run
// after its row, whose write set git took through the registered git folder (the one the pass
// made has no commit to diff against).
TEST_F(LoopTest, AFixPassThatPointsTheWorktreesGitElsewhereStopsTheRun) {
  // In a linked worktree `.git` is a file holding a gitdir line, which is what lets the fixer
  // below repoint it with a plain write.
  const fs::path wt = home() / "wt";
  base::testing::git(repo_, {"worktree", "add", "-q", wt.string()});
  // The check fails and names src/app.js until the file contains `a + b`. The baseline's failure
  // therefore backs up kBounds and leads to a fix pass.
  ConvergeRun run =
      make_run({found({kBounds}), found({})}, {sh("grep -q 'a + b' src/app.js || "
                                                  "{ echo 'FAILED src/app.js::add'; exit 1; }")});
  // Replaces the default from make_run(); `run.repo` remains the repository that registered this
  // worktree.
  run.worktree = wt;
  // The pass makes a proper fix first and repoints `.git` last, so there is a real change for the
  // row to record.
  use_fixer(run, std::make_shared<ScriptedFixer>([&](const std::vector<Finding>&) {
              write_file(wt / "src/app.js", "function add(a, b) {\n  return a + b;\n}\n");
              const fs::path evil = home() / "evil.git";
              base::testing::git(home(), {"init", "-q", "--bare", evil.string()});
              write_file(wt / ".git", "gitdir: " + evil.string() + "\n");
            }));
  try {
    go(std::move(run));
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to run git in " + wt.string() +
                                         ": its .git does not point at the git folder this "
                                         "repository registered for it");
  }
  EXPECT_EQ(fixer_->passes.size(), 1u);
  // The second scripted answer is not reached, because the run stops before another review.
  EXPECT_EQ(reviewer_->reviews(), 1);
  ASSERT_EQ(rows_.size(), 1u);
  // The pass returned normally, so its finding counts as fixed although the checks did not run
  // afterwards.
  EXPECT_EQ(rows_[0].fixed, 1u);
  EXPECT_EQ(rows_[0].added_lines, 1u);
  EXPECT_EQ(rows_[0].removed_lines, 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
}

TEST_F(LoopTest, AFixedFindingIsCountedAndItsReturnTripsTheRun) {
  // The single answer repeats, so the second round raises the very finding that the first one
  // fixed.
  ConvergeRun run =
      make_run({found({kBounds})}, {sh("grep -q 'a + b' src/app.js || "
                                       "{ echo 'FAILED src/app.js::add'; exit 1; }")});
  run.config.max_rounds = 3;
  fs::path file = repo_ / "src/app.js";
  use_fixer(run, std::make_shared<ScriptedFixer>(
                     [file](const std::vector<Finding>&) {
                       write_file(file, "function add(a, b) {\n  // sum\n  return a + b;\n}\n");
                     },
                     0.25));
  ConvergeOutcome outcome = go(std::move(run));
  ASSERT_EQ(rows_.size(), 2u);
  // One pass for two rounds: the returning finding trips the run and is not handed to the fixer
  // again.
  EXPECT_EQ(fixer_->passes, (std::vector<std::vector<Finding>>{{kBounds}}));
  EXPECT_EQ(rows_[0].fixed, 1u);
  EXPECT_EQ(rows_[0].added_lines, 2u);
  EXPECT_EQ(rows_[0].removed_lines, 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Passed);
  EXPECT_EQ(rows_[0].cost_usd, 0.25);
  // The first round holds an empty list, not the variant's other alternative; std::get would throw
  // on that.
  EXPECT_EQ(std::get<std::vector<RecurrentFinding>>(rows_[0].recurrent).size(), 0u);
  // The same serious finding on the code the fix rewrote: recurrent, and the run trips.
  const auto& recurrent = std::get<std::vector<RecurrentFinding>>(rows_[1].recurrent);
  ASSERT_EQ(recurrent.size(), 1u);
  EXPECT_EQ(recurrent[0].file, "src/app.js");
  EXPECT_EQ(recurrent[0].symbol, "add");
  EXPECT_FALSE(rows_[1].cost_usd);  // nothing more was spent
  EXPECT_TRUE(std::holds_alternative<Tripped>(outcome.exit));
  // The tripping round still verifies after its review, but has no Fixing phase.
  std::vector<Phase> expected{Baseline{},   Reviewing{1}, Fixing{1, 1},
                              Verifying{1}, Reviewing{2}, Verifying{2}};
  EXPECT_EQ(phases_, expected);
}

TEST_F(LoopTest, ACheckConfigurationTouchedTripsWithoutVerifying) {
  fs::path log = home() / "checks.log";
  ConvergeRun run = make_run({found({kBounds})},
                             {sh("echo ran >> " + log.string() + "; echo src/app.js; exit 1")});
  // The pass adds a test file and leaves src/app.js alone. Adding such a file is enough to trip
  // the run.
  use_fixer(run, std::make_shared<ScriptedFixer>([this](const std::vector<Finding>&) {
              write_file(repo_ / "src/app.test.js", "test('add', () => {});\n");
            }));
  ConvergeOutcome outcome = go(std::move(run));
  EXPECT_EQ(read_file(log), "ran\n");  // the baseline only
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
  // The baseline did fail, but its failures are not copied into a row whose verify was skipped.
  EXPECT_TRUE(rows_[0].failing_tests.empty());
  ASSERT_TRUE(std::holds_alternative<Tripped>(outcome.exit));
  EXPECT_NE(std::get<Tripped>(outcome.exit).reason.find("added src/app.test.js"),
            std::string::npos);
  for (const Phase& phase : phases_) EXPECT_NE(phase, Phase(Verifying{1}));
}

TEST_F(LoopTest, CostIsTheGrowthOfMoneySpentAndAbsentWithoutGrowth) {
  struct Case {
    std::vector<Answer> answers;
    std::optional<double> fixer;
    // One entry per round. In the first case the total goes 0.5, 0.5, 0.75, so the rows read 0.5,
    // nothing and 0.25. In the second it stays at 0.0, and no row gets a cost.
    std::vector<std::optional<double>> costs;
  };
  std::vector<Case> cases{
      {{found({kLow}, 3, 0.5), found({kOther}, 3, 0.0), found({kLow}, 3, 0.25)},
       std::nullopt,
       {0.5, std::nullopt, 0.25}},
      {{found({kLow}), found({kOther}), found({kLow})},
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rows_.clear();
    // The check fails without printing anything, so no test name can repeat and the run reaches
    // its limit of three rounds.
    ConvergeRun run = make_run(cases[i].answers, {sh("exit 1")});
    run.config.max_rounds = 3;
    go(std::move(run));
    // Must stop the test on a mismatch, since the loop below indexes three rows.
    ASSERT_EQ(rows_.size(), 3u) << i;
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(rows_[r].cost_usd, cases[i].costs[r]) << i << r;
  }
}

TEST_F(LoopTest, CancelBeforeTheStartStillRunsTheBaseline) {
  fs::path log = home() / "checks.log";
  ConvergeRun run = make_run({found({kLow})}, {sh("echo ran >> " + log.string())});
  // The flag is already set when the run starts. The baseline still runs its check once, and the
  // run then ends before any review.
  run.cancel = std::make_shared<std::atomic<bool>>(true);
  ConvergeOutcome outcome = go(std::move(run));
  EXPECT_EQ(read_file(log), "ran\n");
  EXPECT_TRUE(rows_.empty());
  EXPECT_EQ(outcome.exit, Exit(Cancelled{}));
  EXPECT_EQ(outcome.ledger.exit->label, "cancelled");
  EXPECT_FALSE(outcome.last_review);
  EXPECT_EQ(reviewer_->reviews(), 0);
}

TEST_F(LoopTest, CancelDuringARoundLetsItFinishUnlessItsExitWins) {
  struct Case {
    std::vector<Answer> answers;
    size_t rows;
    bool cancelled;
  };
  // The failing check keeps the first case going; in the second the round converges.
  std::vector<Case> cases{
      {{found({kLow}), found({kOther})}, 1, true},
      {{found({})}, 1, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rows_.clear();
    ConvergeRun run = make_run(cases[i].answers, {sh(i == 0 ? "exit 1" : "true")});
    run.config.max_rounds = 3;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    run.cancel = cancel;
    // The flag is set when verification is announced, after the round's review is in. The round
    // therefore completes, and the cancel is weighed against the exit it reached.
    run.on_phase = [cancel](const Phase& phase) {
      if (std::holds_alternative<Verifying>(phase)) cancel->store(true);
    };
    ConvergeOutcome outcome = go(std::move(run));
    EXPECT_EQ(rows_.size(), cases[i].rows) << i;
    // A converged round keeps its own exit although the flag is set. The failing one, which had
    // two more rounds allowed, ends as Cancelled.
    EXPECT_EQ(std::holds_alternative<Cancelled>(outcome.exit), cases[i].cancelled) << i;
  }
}

TEST_F(LoopTest, CancelSetByTheFixPassEndsTheRunAfterItsRow) {
  ConvergeRun run = make_run({found({kBounds}), found({kOther})}, {sh("echo src/app.js; exit 1")});
  run.config.max_rounds = 3;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  run.cancel = cancel;
  // This pass sets the flag and returns normally, unlike a pass that throws when it is stopped.
  use_fixer(run, std::make_shared<ScriptedFixer>(
                     [cancel](const std::vector<Finding>&) { cancel->store(true); }));
  ConvergeOutcome outcome = go(std::move(run));
  ASSERT_EQ(rows_.size(), 1u);
  // Credit comes from the pass returning without an error: this one wrote nothing to the file and
  // still counts as 1.
  EXPECT_EQ(rows_[0].fixed, 1u);
  EXPECT_EQ(outcome.exit, Exit(Cancelled{}));
}

// However a cancel or a time-out meets the fix pass, the round's row records what the pass wrote
// before the run ends; nothing is verified after it.
TEST_F(LoopTest, AStoppedOrSkippedFixPassStillGetsItsRow) {
  using Why = FixPassStopped::Why;
  enum class When { DuringReview, PassCancelled, PassTimedOut };
  struct Case {
    When when;
    // `passes` is how often the fixer was called and `added` the lines its half-done edit adds.
    // Both are 0 when the cancel arrives before the pass.
    uint64_t passes, added;
    std::string error;  // empty: the run ends Cancelled
  };
  std::vector<Case> cases{
      {When::DuringReview, 0, 0, ""},
      {When::PassCancelled, 1, 2, ""},
      {When::PassTimedOut, 1, 2, "headless fix pass exceeded 600s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.when));
    rows_.clear();
    fs::path log = home() / "checks.log";
    // Each case counts its own baseline run, so the log of the case before must go.
    std::filesystem::remove(log);
    ConvergeRun run = make_run({found({kBounds})},
                               {sh("echo ran >> " + log.string() + "; echo src/app.js; exit 1")});
    run.config.max_rounds = 3;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    run.cancel = cancel;
    if (c.when == When::DuringReview) {
      // Cancels as the review is announced. The review still delivers kBounds and the round gets
      // its row, but no fix pass starts.
      run.on_phase = [cancel](const Phase& phase) {
        if (std::holds_alternative<Reviewing>(phase)) cancel->store(true);
      };
    }
    fs::path file = repo_ / "src/app.js";
    use_fixer(run, std::make_shared<ScriptedFixer>([&](const std::vector<Finding>&) {
                // Written before the throw, so the row has something to record: two lines added
                // and one removed against the committed file.
                write_file(file, "function add(a, b) {\n  // half done\n  return a + b;\n}\n");
                if (c.when == When::PassCancelled) {
                  // Sets the flag as well as throwing with Why::Cancelled, so both signs of a
                  // cancel are present. The time-out below leaves the flag clear.
                  cancel->store(true);
                  throw FixPassStopped(Why::Cancelled, base::Error("converge fix pass cancelled"));
                }
                throw FixPassStopped(Why::TimedOut, base::Error("headless fix pass exceeded 600s"));
              }));
    // Stays empty when go() throws, which tells a run that ended as Cancelled from one that ended
    // with an error.
    std::optional<ConvergeOutcome> outcome;
    std::string error;
    try {
      outcome = go(std::move(run));
    } catch (const base::Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fixer_->passes.size(), c.passes);
    ASSERT_EQ(rows_.size(), 1u);
    // A pass that threw gets no credit for its finding, even though its edit stays and is
    // measured.
    EXPECT_EQ(rows_[0].fixed, 0u);
    EXPECT_EQ(rows_[0].added_lines, c.added);
    EXPECT_EQ(rows_[0].removed_lines, c.added == 0 ? 0u : 1u);
    EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
    EXPECT_EQ(read_file(log), "ran\n");  // the baseline only
    if (c.error.empty()) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->exit, Exit(Cancelled{}));
      EXPECT_EQ(outcome->ledger.rows.size(), 1u);
    }
    // Puts the committed file back. Otherwise the next case's pass would write the same text over
    // itself and change nothing.
    base::testing::git(repo_, {"checkout", "--", "."});
  }
}

// A review broken off by a cancel (its agent killed as the application quits) ends the run
// Cancelled, without a row for its round.
TEST_F(LoopTest, AReviewThatFailsUnderACancelEndsTheRunCancelled) {
  // The first round succeeds and its failing check keeps the run going; the second review then
  // fails.
  ConvergeRun run =
      make_run({found({kLow}), failure("the agent CLI ended without a result")}, {sh("exit 1")});
  run.config.max_rounds = 3;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  run.cancel = cancel;
  // The counter lives in the lambda, hence `mutable`. The flag is set at the second Reviewing
  // phase, just before the review that fails, so the error is taken as the effect of the cancel.
  run.on_phase = [cancel, rounds = 0](const Phase& phase) mutable {
    if (std::holds_alternative<Reviewing>(phase) && ++rounds == 2) cancel->store(true);
  };
  ConvergeOutcome outcome = go(std::move(run));
  EXPECT_EQ(outcome.exit, Exit(Cancelled{}));
  // The one row belongs to the first round.
  EXPECT_EQ(rows_.size(), 1u);
}

TEST_F(LoopTest, FailedFixPassOrLaterReviewEndsTheRunWithItsErrorUnchanged) {
  struct Case {
    std::vector<Answer> answers;
    bool fix_fails;
    size_t rows;
    std::string error;
  };
  // The failed pass's round has its row; the failed review's has none.
  std::vector<Case> cases{
      {{found({kBounds})}, true, 1, "fixer broke: badly"},
      {{found({kLow}), failure("review broke")}, false, 1, "review broke"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rows_.clear();
    // The check prints the file it fails on, which backs up kBounds and sends it to the fixer.
    // kLow in the other case reaches its second round without being fixed.
    ConvergeRun run = make_run(cases[i].answers, {sh("echo src/app.js; exit 1")});
    run.config.max_rounds = 3;
    if (cases[i].fix_fails) {
      // Installed directly and not through use_fixer(), as the test needs nothing from the fixer
      // afterwards. It throws a plain error, not FixPassStopped, and the context is put in front:
      // "fixer broke: badly".
      run.fixer = std::make_unique<ScriptedFixer>(
          [](const std::vector<Finding>&) { throw base::Error("badly").context("fixer broke"); });
    }
    try {
      go(std::move(run));
      ADD_FAILURE() << "case " << i << " succeeded";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), cases[i].error) << i;
    }
    ASSERT_EQ(rows_.size(), cases[i].rows) << i;
    EXPECT_EQ(rows_[0].fixed, 0u) << i;
    if (cases[i].fix_fails) {
      EXPECT_EQ(rows_[0].verify, VerifyStatus::Skipped);
    }
  }
}

// A row the caller could not keep ends the run with the caller's error, before another round.
TEST_F(LoopTest, ARoundTheCallerCannotKeepEndsTheRun) {
  ConvergeRun run = make_run({found({kLow}), found({kOther})}, {sh("exit 1")});
  run.config.max_rounds = 3;
  size_t calls = 0;
  try {
    // Calls run_converge directly, because the callback in go() just stores the row and does not
    // fail.
    run_converge(std::move(run), [&](const LedgerRow&, const std::vector<QueueItem>&) {
      ++calls;
      throw base::Error("No space left on device").context("Failed to write session");
    });
    ADD_FAILURE() << "the run went on";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to write session: No space left on device");
  }
  EXPECT_EQ(calls, 1u);
  // The failing check and a limit of 3 would have allowed a second review, so a count of one shows
  // that the callback's error stopped the run.
  EXPECT_EQ(reviewer_->reviews(), 1);
}

// Checks killed while the run is being stopped (the application quitting: the cancel, then
// every child group killed) leave the round unverified; a check that fails by itself under a
// cancel still fails.
TEST_F(LoopTest, AChecksKilledByTheQuitLeaveTheRoundUnverified) {
  struct Case {
    const char* name;
    bool killed;
    VerifyStatus verify;
  };
  const Case cases[] = {{"killed", true, VerifyStatus::Skipped},
                        {"failed by itself", false, VerifyStatus::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows_.clear();
    phases_.clear();
    // The baseline's run passes and leaves a file in the worktree, so the round's check runs
    // again: it waits to be killed, or fails on its own.
    const fs::path started = repo_ / "check-started";
    const fs::path waiting = repo_ / "check-waiting";
    // Both marker files must be gone, or the next case's baseline would take the failing branch.
    fs::remove(started);
    fs::remove(waiting);
    // The first run finds no marker, creates it and passes. The second prints a failed test, and
    // in the killed case it then creates the waiting file and sleeps. The name is printed before
    // the kill, so this also shows that a killed check's output is not taken as a failing test.
    std::string check = "if [ -e " + started.string() + " ]; then echo FAILED src/app.js::add; " +
                        (c.killed ? "touch " + waiting.string() + "; sleep 30; " : "") +
                        "exit 1; fi; touch " + started.string();
    ConvergeRun run = make_run({found({kLow}), found({kOther})}, {sh(check)});
    run.config.max_rounds = 3;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    run.cancel = cancel;
    std::thread quitter;
    run.on_phase = [&](const Phase& phase) {
      // The baseline announces a phase of its own, so the cancel does not fire during it.
      if (!std::holds_alternative<Verifying>(phase)) return;
      // The flag is set before anything is killed, so the check's death falls under a cancel.
      cancel->store(true);
      if (!c.killed) return;
      // The quit comes once the check is waiting: on a busy machine it may start late.
      quitter = std::thread([waiting] {
        for (int i = 0; i < 2000 && !fs::exists(waiting); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        base::kill_child_groups(SIGKILL);
      });
    };
    ConvergeOutcome outcome = go(std::move(run));
    // Started in the killed case alone. Destroying a joinable std::thread would terminate the test
    // program.
    if (quitter.joinable()) quitter.join();
    ASSERT_EQ(rows_.size(), 1u);
    EXPECT_EQ(rows_[0].verify, c.verify);
    // The name printed by the check reaches the row when the check failed by itself, and is left
    // out when it was killed.
    EXPECT_EQ(rows_[0].failing_tests.empty(), c.killed);
    EXPECT_EQ(outcome.exit, Exit(Cancelled{}));
    EXPECT_EQ(reviewer_->reviews(), 1);
  }
}

TEST_F(LoopTest, OnlyARepeatOfNamedFailingTestsEndsTheRun) {
  struct Case {
    std::vector<std::string> outputs;  // what the check prints in the baseline and each round
    size_t rows;
    bool repeat;
  };
  // In the first case the baseline and both rounds print the same name. The run ends at round 2
  // and not at round 1, because the baseline is not compared.
  std::vector<Case> cases{
      {{"FAILED t::a", "FAILED t::a", "FAILED t::a"}, 2, true},
      // The baseline's failure never counts as the round before.
      {{"FAILED t::a", "FAILED t::b", "FAILED t::a"}, 3, false},
      // A failure that names nothing clears the signature in between.
      {{"FAILED t::a", "FAILED t::a", "broken", "FAILED t::a"}, 3, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    rows_.clear();
    // The counter is a file of the worktree: each verify sees the worktree changed by the last.
    fs::path counter = repo_ / ("count" + std::to_string(i));
    // The script reads its run number, 0 for the baseline, stores the next one and prints the
    // entry with that index. Changing the counter also makes each verify run the check again
    // instead of repeating a report.
    std::string script = "n=$(cat " + counter.string() +
                         " 2>/dev/null || echo 0); echo $((n+1)) > " + counter.string() +
                         "; case $n in";
    for (size_t k = 0; k < cases[i].outputs.size(); ++k) {
      script += " " + std::to_string(k) + ") echo '" + cases[i].outputs[k] + "';;";
    }
    // A run past the end of the list prints nothing and still fails. That is what round 3 of the
    // second case gets.
    script += " esac; exit 1";
    std::vector<Answer> answers;
    // Four different findings for at most three rounds, so each round brings something new and the
    // checks decide how the run ends.
    for (int k = 0; k < 4; ++k) {
      answers.push_back(found({Finding{1, "LOW", "n" + std::to_string(k), "x"}}));
    }
    ConvergeRun run = make_run(answers, {sh(script)});
    run.config.max_rounds = 3;
    ConvergeOutcome outcome = go(std::move(run));
    EXPECT_EQ(rows_.size(), cases[i].rows) << i;
    EXPECT_EQ(std::holds_alternative<VerifyRepeatFail>(outcome.exit), cases[i].repeat) << i;
    EXPECT_EQ(rows_.back().verify, VerifyStatus::Failed);
  }
}

// The checks run again only on a worktree that changed since their last report; otherwise that
// report is the round's. A round with nothing to fix measures no write set.
TEST_F(LoopTest, AVerifyOfAnUnchangedWorktreeRepeatsTheLastReport) {
  // Kept outside the repository: a log inside it would change the worktree on every run and force
  // the checks to run again.
  const fs::path log = home() / "checks.log";
  const Command check = sh("echo ran >> " + log.string() + "; echo 'FAILED t::flaky'; exit 1");
  ConvergeRun run = make_run({found({kLow})}, {check});
  run.config.max_rounds = 2;
  go(std::move(run));
  ASSERT_EQ(rows_.size(), 2u);
  EXPECT_EQ(read_file(log), "ran\n");  // the baseline's report, twice again
  for (const LedgerRow& row : rows_) {
    EXPECT_EQ(row.verify, VerifyStatus::Failed);
    // The repeated report brings its failing tests along, so both rows name the test although the
    // check ran once.
    EXPECT_EQ(row.failing_tests, std::vector<std::string>{"t::flaky"});
    // The counts are unsigned, so a sum of zero means that both are zero.
    EXPECT_EQ(row.added_lines + row.removed_lines, 0u);
  }

  // A fix pass that writes: the checks run on what it wrote, then not again on the same files.
  rows_.clear();
  fs::remove(log);
  // The earlier run was moved into go(), so a whole new one is assigned here.
  run =
      make_run({found({kBounds}), found({kLow})},
               {sh("echo ran >> " + log.string() +
                   "; grep -q 'a + b' src/app.js || { echo 'FAILED src/app.js::add'; exit 1; }")});
  run.config.max_rounds = 2;
  const fs::path file = repo_ / "src/app.js";
  use_fixer(run, std::make_shared<ScriptedFixer>([file](const std::vector<Finding>&) {
              write_file(file, "function add(a, b) {\n  return a + b;\n}\n");
            }));
  go(std::move(run));
  ASSERT_EQ(rows_.size(), 2u);
  // One line is from the baseline and one from round 1 after the fix. Round 2 changes nothing and
  // takes over the passed report.
  EXPECT_EQ(read_file(log), "ran\nran\n");
  EXPECT_EQ(rows_[0].verify, VerifyStatus::Passed);
  EXPECT_EQ(rows_[1].verify, VerifyStatus::Passed);
}

TEST_F(LoopTest, VerifyOnceRunsTheListOrDiscoversWithout) {
  // The script writes one level above the repository, so the log shows whether the discovered
  // command ran.
  write_file(repo_ / "package.json", R"({"scripts":{"test":"echo ran >> ../ran.log"}})");
  VerifyRunner runner(repo_, repo_, std::nullopt, std::chrono::seconds(60));
  // An empty list is a choice to run nothing and differs from no list at all, which starts
  // discovery below.
  EXPECT_TRUE(loop_run::verify_once(runner, std::vector<Command>{}).results.empty());
  EXPECT_FALSE(fs::exists(home() / "ran.log"));
  VerifyReport listed = loop_run::verify_once(runner, std::vector<Command>{sh("true")});
  ASSERT_EQ(listed.results.size(), 1u);
  EXPECT_EQ(listed.results[0].command.argv, (std::vector<std::string>{"sh", "-c", "true"}));
  VerifyReport discovered = loop_run::verify_once(runner, std::nullopt);
  ASSERT_EQ(discovered.results.size(), 1u);
  EXPECT_EQ(discovered.results[0].command.display(), "npm run --silent test");
  // A single line: neither the empty list nor the explicit one ran the package script.
  EXPECT_EQ(read_file(home() / "ran.log"), "ran\n");
}

TEST(VerifyStatusTest, FromTheReport) {
  // Builds a result in which just the outcome varies, so that the status can depend on nothing
  // else.
  auto result = [](VerifyOutcome outcome) {
    return CheckResult{Command::make(CheckKind::Test, {"t"}, "x"), std::move(outcome), "", {}, {}};
  };
  struct Case {
    std::vector<VerifyOutcome> outcomes;
    bool enabled;
    VerifyStatus status;
  };
  // Turned off, even a failure reads as Skipped. A time-out outranks a failure, and a failure
  // outranks a check that could not start. Exit codes 127 and 126, by which a shell reports a
  // command not found or not executable, count as not run. A failure without an exit code is still
  // Failed.
  std::vector<Case> cases{
      {{VerifyFailed{1}}, false, VerifyStatus::Skipped},
      {{}, true, VerifyStatus::NoChecks},
      {{VerifyPassed{}, VerifyPassed{}}, true, VerifyStatus::Passed},
      {{VerifyPassed{}, VerifyFailed{1}, VerifyTimedOut{}}, true, VerifyStatus::TimedOut},
      // A check that could not start is not a failure of the change, unless another failed.
      {{VerifyPassed{}, VerifyError{"could not start"}}, true, VerifyStatus::NotRun},
      {{VerifyFailed{127}, VerifyFailed{126}}, true, VerifyStatus::NotRun},
      {{VerifyFailed{1}, VerifyError{"could not start"}}, true, VerifyStatus::Failed},
      {{VerifyFailed{std::nullopt, 9}}, true, VerifyStatus::Failed},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    VerifyReport report;
    for (const auto& outcome : cases[i].outcomes) report.results.push_back(result(outcome));
    EXPECT_EQ(verify_status(report, cases[i].enabled), cases[i].status) << i;
  }
}

TEST(SpentTest, SumsWhatIsKnown) {
  // A reviewer whose spending can be set at will, including to unknown; its other answers are
  // placeholders for this test.
  struct Money : Reviewer {
    std::optional<double> usd;
    ReviewOutcome review(const fs::path&) override { return {}; }
    std::optional<double> spent_usd() const override { return usd; }
    std::optional<ReviewEffort> effort() const override { return std::nullopt; }
  };
  struct Case {
    std::optional<double> reviewer, fixer, sum;
  };
  // Two unknown amounts stay unknown and do not become 0.0. One known amount is taken alone, and
  // 0.5 with 0.25 gives 0.75, values that a double holds exactly.
  for (Case c : {Case{std::nullopt, std::nullopt, std::nullopt}, Case{0.5, std::nullopt, 0.5},
                 Case{std::nullopt, 0.25, 0.25}, Case{0.5, 0.25, 0.75}}) {
    ConvergeRun run;
    auto reviewer = std::make_unique<Money>();
    // Set through the concrete type before the move, since the run sees just a Reviewer. The
    // fixer's amount below is set the same way.
    reviewer->usd = c.reviewer;
    run.reviewer = std::move(reviewer);
    auto fixer = std::make_unique<ScriptedFixer>();
    fixer->spent = c.fixer;
    run.fixer = std::move(fixer);
    EXPECT_EQ(loop_run::spent(run), c.sum);
  }
}

}  // namespace
}  // namespace tolva_core::converge
