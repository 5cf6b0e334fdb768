// The engine reviewer over a real session worktree with the fake agent CLI as the model.
#include <gtest/gtest.h>

#include <future>

#include "base/src/error.hpp"
#include "base/testing/scoped_env.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/converge/testing/session_fixture.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using testing::model_finding;
using testing::review_run;
using testing::SessionTest;

const char* kCalc = "add() {\n  echo $(($1 + $2))\n}\n";
const char* kBuggy = "add() {\n  echo $(($1 - $2))\n}\n";

class EngineReviewerTest : public SessionTest {};

TEST_F(EngineReviewerTest, MapsTheFindingsAndKeepsOnlyTheProse) {
  make_session({{"calc.sh", kCalc}}, {{"calc.sh", kBuggy}});
  // The 4 passed here is the turn count that effort() must report below.
  tembrik::testing::FakeCli& fake =
      use_runs({review_run({model_finding("medium", "calc.sh", 2, "It subtracts. Fix: add.")}, 1, 4,
                           "The change breaks add. Second sentence.")});
  EngineReviewer reviewer(fake_config(), {});
  ReviewOutcome outcome = reviewer.review(worktree_);
  EXPECT_EQ(outcome.findings,
            (std::vector<Finding>{Finding{2, "medium", "calc.sh", "It subtracts. Fix: add."}}));
  EXPECT_EQ(outcome.summary, "The change breaks add. Second sentence.");
  EXPECT_FALSE(outcome.recommendation.empty());
  // The fake CLI records the folder it ran in. The expected path is made canonical because the
  // temporary folder may be reached through a symlink.
  EXPECT_EQ(fake.invocation()["cwd"], fs::canonical(worktree_).string());
  auto effort = reviewer.effort();
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->agent_runs, 1u);
  EXPECT_EQ(effort->agent_turns, 4u);
  EXPECT_EQ(reviewer.spent_usd(), 0.1);
}

TEST_F(EngineReviewerTest, NamesEveryChangedFileTheReviewerWasNotGiven) {
  base::testing::ScopedEnv budget("MAX_DIFF_CHARS", "400");
  make_session({{"calc.sh", kCalc}, {"Cargo.lock", "a\n"}, {"NOTES.md", "x\n"}, {"TODO.md", "y\n"}},
               {{"calc.sh", kBuggy},
                {"Cargo.lock", "b\n"},
                {"NOTES.md", std::string(300, 'n') + "\n"},
                {"TODO.md", std::string(300, 't') + "\n"}});
  tembrik::testing::FakeCli& fake = use_runs({review_run({})});
  ReviewOutcome outcome = EngineReviewer(fake_config(), {}).review(worktree_);
  // The lock file is left out for what it is and not for its size, so it is listed apart from the
  // files that did not fit the budget.
  EXPECT_EQ(outcome.left_out.excluded, std::vector<std::string>{"Cargo.lock"});
  EXPECT_TRUE(outcome.left_out.over_cap.empty());
  EXPECT_EQ(outcome.left_out.over_budget, (std::vector<std::string>{"NOTES.md", "TODO.md"}));
  // The model saw calc.sh alone, and was told what it did not see.
  std::string sent = fake.invocation()["argv"].dump();
  // The prompt may reach the CLI through its arguments or its standard input, so the search covers
  // both.
  for (const std::string& line : fake.stdin_lines()) sent += line;
  EXPECT_NE(sent.find("$1 - $2"), std::string::npos);
  EXPECT_EQ(sent.find(std::string(100, 't')), std::string::npos);
  EXPECT_NE(sent.find("NOT reviewed: NOTES.md, TODO.md"), std::string::npos);
}

// Between rounds a fix pass may point the worktree's `.git` at a git folder of its own making:
// the next review refuses it before any git or model runs there.
TEST_F(EngineReviewerTest, AWorktreeWhoseGitWasPointedElsewhereIsRefused) {
  make_session({{"calc.sh", kCalc}}, {{"calc.sh", kBuggy}});
  // Two runs are scripted although one is expected: the count of 1 at the end then comes from the
  // refusal and not from a lack of scripted answers.
  tembrik::testing::FakeCli& fake = use_runs({review_run({}), review_run({})});
  EngineReviewer reviewer =
      EngineReviewer(fake_config(), {}).checking_against(fs::canonical(repo_ / ".git"));
  EXPECT_NO_THROW(reviewer.review(worktree_));
  EXPECT_EQ(fake.invocations(), 1u);
  // A real bare repository, so git itself could work with it. The refusal has to come from
  // comparing .git with the registered folder.
  base::testing::git(worktree_, {"init", "-q", "--bare", ".evil"});
  base::testing::write_file(worktree_ / ".git", "gitdir: .evil\n");
  try {
    reviewer.review(worktree_);
    // ADD_FAILURE records the failure without leaving the test, so the count of model runs below
    // is still checked.
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to run git in " + worktree_.string() +
                                         ": its .git does not point at the git folder this "
                                         "repository registered for it");
  }
  EXPECT_EQ(fake.invocations(), 1u);
}

TEST_F(EngineReviewerTest, NothingToReviewIsAnEmptyOutcomeWithoutAModelRun) {
  struct Case {
    const char* name;
    testing::json session_files;
  };
  // The first case has no diff at all. In the second the only changed file is a lock file, which
  // the review leaves out.
  for (const Case& c : {Case{"no change", testing::json::object()},
                        Case{"only a lock file", {{"package-lock.json", "{}\n"}}}}) {
    make_session({{"calc.sh", kCalc}, {"package-lock.json", "{\"v\":1}\n"}}, {});
    if (!c.session_files.empty()) write_all(worktree_, c.session_files);
    tembrik::testing::FakeCli& fake = use_runs({review_run({})});
    EngineReviewer reviewer(fake_config(), {});
    // The comparison covers left_out as well, so in the second case the lock file is not named
    // there either.
    EXPECT_EQ(reviewer.review(worktree_), ReviewOutcome{}) << c.name;
    EXPECT_EQ(fake.invocations(), 0u) << c.name;
    // A reviewer that has run no model still reports its effort, with zero runs.
    EXPECT_EQ(reviewer.effort()->agent_runs, 0u) << c.name;
    // Every case builds its session in the same folders, so they are cleared for the next one.
    fs::remove_all(home() / "repo");
    fs::remove_all(home() / "worktrees");
    fs::remove_all(home() / "fake");
  }
}

TEST_F(EngineReviewerTest, FailuresCarryTheirContext) {
  make_session({{"calc.sh", kCalc}}, {{"calc.sh", kBuggy}});
  // The scripted CLI ends with exit code 0 but gives no result, so a clean exit alone must not
  // count as a finished review.
  use_runs(
      {testing::json{{"match", testing::kReviewMatch},
                     {"steps", testing::json::array({{{"wait_user", true}}, {{"exit", 0}}})}}});
  EngineReviewer reviewer(fake_config(), {});
  try {
    reviewer.review(worktree_);
    FAIL() << "the review succeeded";
  } catch (const base::Error& e) {
    // outermost() gives just the context added last, while what() also holds the cause beneath it.
    EXPECT_EQ(e.outermost(), "converge review failed");
    EXPECT_NE(std::string(e.what()).find("the agent CLI ended without a result"), std::string::npos)
        << e.what();
  }
  try {
    // The same reviewer is used again after its failure. This folder fails while the diff is being
    // collected, so the other context is expected.
    reviewer.review(home() / "not-a-repo");
    FAIL() << "the review succeeded";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "converge could not collect the diff to review");
  }
}

TEST_F(EngineReviewerTest, ReviewsAtOnceAddToTheSameCounters) {
  make_session({{"calc.sh", kCalc}}, {{"calc.sh", kBuggy}});
  use_runs({review_run({}, 2, 3)});
  EngineReviewer reviewer(fake_config(), {});
  // Both reviews use one reviewer and worktree from two threads. get() waits for the second and
  // rethrows its error, so the counters are read only when both are done.
  auto other = std::async(std::launch::async, [&] { return reviewer.review(worktree_); });
  reviewer.review(worktree_);
  other.get();
  // Each review adds one run and three turns: 1 + 1 = 2 runs and 3 + 3 = 6 turns. Separate
  // counters or a lost update would give less.
  EXPECT_EQ(reviewer.effort()->agent_runs, 2u);
  EXPECT_EQ(reviewer.effort()->agent_turns, 6u);
}

TEST(WithProfileTest, SetsTheProfileOnACopyOfTheSettings) {
  config::Config none;
  // No claude_code section exists yet, so one is created with defaults and the profile, on the
  // copy only.
  config::Config with = with_profile(none, "work");
  config::ClaudeCodeConfig expected;
  expected.profile = "work";
  EXPECT_EQ(with.claude_code, expected);
  EXPECT_FALSE(none.claude_code);
  EXPECT_EQ(with_profile(none, std::nullopt), none);

  config::Config configured;
  configured.claude_code = config::ClaudeCodeConfig{};
  configured.claude_code->model = "m";
  configured.claude_code->profile = "old";
  // Only the profile is replaced; the model set beside it survives.
  EXPECT_EQ(with_profile(configured, "new").claude_code->model, "m");
  EXPECT_EQ(with_profile(configured, "new").claude_code->profile, "new");

  // The reviewer holds the profile apart from its settings and joins the two only when a review
  // builds its backend, so config() still shows no claude_code section.
  EngineReviewer reviewer = EngineReviewer(none, {}).reviewing_as("work");
  EXPECT_EQ(reviewer.profile(), "work");
  EXPECT_FALSE(reviewer.config().claude_code);
}

}  // namespace
}  // namespace tolva_core::converge
