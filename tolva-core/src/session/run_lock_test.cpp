// A run whose process died: the next start reads it as interrupted, keeps its rows, and counts in
// a row of its own what its worktree changed after the last baseline the run noted.
#include "tolva-core/src/session/run_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/testing/forked_holder.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::session {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;

class InterruptedRunTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    worktree_ = fs::canonical(base::testing::make_git_repo(home() / "repo"));
    write_file(worktree_ / "a.txt", "one\ntwo\n");
    git(worktree_, {"add", "."});
    git(worktree_, {"commit", "-qm", "base"});
    id_ = store_.create_session(std::string("work")).id;
    // A run that stored round 1 and noted the worktree as that row left it; then its process
    // died (nobody holds its run lock).
    store_.start_ledger(id_);
    converge::LedgerRow row;
    row.round = 1;
    row.verify = converge::VerifyStatus::Passed;
    store_.record_round(id_, row, {});
  }

  SessionManager store_;
  fs::path worktree_;
  std::string id_;
};

TEST_F(InterruptedRunTest, WhatChangedAfterTheLastRowGetsARowOfItsOwn) {
  write_file(worktree_ / "scratch.txt", "the user's own, before the row\n");
  note_run_baseline(store_, id_, worktree_);
  // The pass of round 2: an edit, a new file; the untracked file from before stays as it was.
  write_file(worktree_ / "a.txt", "one\n2\nthree\n");
  write_file(worktree_ / "b.txt", "new\n");

  end_orphaned_runs();
  auto state = store_.get_converge(id_);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->in_flight);
  ASSERT_TRUE(state->ledger.exit);
  EXPECT_EQ(state->ledger.exit->label, "interrupted");
  EXPECT_FALSE(state->ledger.exit->is_clean);
  EXPECT_TRUE(state->ledger.exit->description.starts_with("Interrupted \u2014 Tolva stopped"));
  ASSERT_EQ(state->ledger.rows.size(), 2u);
  EXPECT_EQ(state->ledger.rows[0].verify, converge::VerifyStatus::Passed);
  const converge::LedgerRow& since = state->ledger.rows[1];
  EXPECT_EQ(since.round, 2u);
  EXPECT_EQ(since.added_lines, 3u);  // "2", "three", "new"
  EXPECT_EQ(since.removed_lines, 1u);
  EXPECT_EQ(since.fixed, 0u);
  EXPECT_EQ(since.verify, converge::VerifyStatus::Skipped);
}

TEST_F(InterruptedRunTest, NothingChangedOrNothingNotedAddsNoRow) {
  for (bool noted : {true, false}) {
    SCOPED_TRACE(noted ? "noted, unchanged" : "never noted");
    store_.start_ledger(id_);
    if (noted) note_run_baseline(store_, id_, worktree_);
    end_orphaned_runs();
    auto state = store_.get_converge(id_);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->in_flight);
    EXPECT_EQ(state->ledger.exit->label, "interrupted");
    EXPECT_TRUE(state->ledger.rows.empty());
  }
}

// A fix pass under way when the process died: its round gets the row, with what its review found
// and what the pass wrote, and what it wrote into the main checkout is asked about. The next start
// keeps these rows; one after a run that ended on its own starts afresh.
TEST_F(InterruptedRunTest, APassUnderWayKeepsItsRoundAndItsQuestionForTheNextStart) {
  write_file(worktree_ / ".gitignore", ".env\n");
  git(worktree_, {"add", ".gitignore"});
  git(worktree_, {"commit", "-qm", "ignore"});
  const fs::path mine = home() / "wt";
  git(worktree_, {"worktree", "add", "-q", "-b", "mine", mine.string()});
  converge::Snapshot before = converge::WriteSet::snapshot(mine);
  converge::OutsideState outside = converge::OutsideState::capture(mine);
  store_.note_pass(id_,
                   RunInFlight::Baseline{.worktree = mine.string(),
                                         .stash = before.stash,
                                         .untracked = before.untracked,
                                         .ignored = before.ignored},
                   RunInFlight::Pass{.round = 2,
                                     .found = {.high = 1, .low = 2},
                                     .needs_decision = 1,
                                     .suppressed = 1,
                                     .outside = outside.to_text()});
  write_file(mine / "a.txt", "one\nTWO\n");
  write_file(mine / ".env", "SKIP_TESTS=1\n");  // ignored: no diff shows it
  write_file(worktree_ / "a.txt", "a stray write\n");

  end_orphaned_runs();
  auto state = store_.get_converge(id_);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->in_flight);
  EXPECT_EQ(state->ledger.exit->label, "interrupted");
  ASSERT_EQ(state->ledger.rows.size(), 2u);
  const converge::LedgerRow& cut = state->ledger.rows[1];
  EXPECT_EQ(cut.round, 2u);
  EXPECT_EQ(cut.found.compact(), "0/1/0/2");
  EXPECT_EQ(cut.needs_decision, 1u);
  EXPECT_EQ(cut.suppressed, 1u);
  EXPECT_EQ(cut.added_lines, 1u);
  EXPECT_EQ(cut.removed_lines, 1u);
  EXPECT_EQ(cut.verify, converge::VerifyStatus::Skipped);
  EXPECT_EQ(cut.ignored_written, std::vector<std::string>{".env"});
  ASSERT_EQ(state->queue.items.size(), 1u);
  EXPECT_EQ(state->queue.items[0].file, (worktree_ / "a.txt").string());
  EXPECT_NE(state->queue.items[0].question.find(".env"), std::string::npos);
  EXPECT_EQ(state->queue.items[0].round, 2u);

  EXPECT_EQ(store_.start_ledger(id_), 2u);
  state = store_.get_converge(id_);
  EXPECT_EQ(state->ledger.rows.size(), 2u);
  EXPECT_FALSE(state->ledger.exit);
  store_.finish_ledger(id_, converge::Stalled{});
  EXPECT_EQ(store_.start_ledger(id_), 0u);
  EXPECT_TRUE(store_.get_converge(id_)->ledger.rows.empty());
}

// Whether a run holds a session's lock is asked without taking it, from any process.
TEST_F(InterruptedRunTest, TheLockIsSeenHeldWithoutBeingTaken) {
  const fs::path dir = store_.sessions_dir();
  EXPECT_FALSE(RunLock::held(dir, id_));
  {
    auto lock = RunLock::try_take(dir, id_);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(RunLock::held(dir, id_));
    EXPECT_EQ(RunLock::held_ids(dir), std::set<std::string>{id_});
    EXPECT_TRUE(RunLock::held(dir, id_));  // asking took nothing
  }
  EXPECT_FALSE(RunLock::held(dir, id_));
  EXPECT_TRUE(RunLock::held_ids(dir).empty());
  for (std::string_view bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(RunLock::held(dir, bad));
  base::testing::ForkedHolder other([&] {
    auto lock = RunLock::try_take(dir, id_);
    return lock && new RunLock(std::move(*lock));
  });
  EXPECT_TRUE(other.taken());
  EXPECT_TRUE(RunLock::held(dir, id_));
  EXPECT_FALSE(RunLock::try_take(dir, id_));
  other.kill();
  EXPECT_FALSE(RunLock::held(dir, id_));
}

}  // namespace
}  // namespace tolva_core::session
