// A run whose process died: the next start reads it as interrupted, keeps its rows, and counts in
// a row of its own what its worktree changed after the last baseline the run noted.
#include "tolva-core/src/session/run_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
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

}  // namespace
}  // namespace tolva_core::session
