// A session's converge state kept in its record, on real files in a temporary HOME, and a run
// whose process died: the next start reads it as interrupted, keeps its rows, and counts in a row
// of its own what its worktree changed after the last baseline the run noted.
#include "tolva-core/src/converge/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/src/record.hpp"
#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/converge/outside.hpp"
#include "tolva-core/src/converge/writeset.hpp"
#include "tolva-core/src/session/run_lock.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::read_file;
using base::testing::write_file;
using session::RunInFlight;
using session::RunLock;
using session::Session;
using session::SessionData;

// Gives the tests a view of the record file itself: an unchanged inode tells a skipped save from
// one that stored equal content.
class ConvergeStoreTest : public base::testing::HomeTest {
 protected:
  fs::path record(const std::string& id) const {
    return home() / ".tolva" / "sessions" / (id + ".json");
  }

  // Identifies one version of a file: a rewrite replaces it by a new file.
  static ino_t inode(const fs::path& p) {
    // A file that cannot be examined gives 0, so two missing files would compare as the same
    // version.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The fingerprint is what the queue tells questions apart by, so tests vary it and leave the
  // rest at these values.
  static QueueItem item(std::string fingerprint, std::string question = "Why?") {
    return QueueItem{.fingerprint = std::move(fingerprint),
                     .question = std::move(question),
                     .severity = "HIGH",
                     .file = "src/lib.rs",
                     .reason = Uncorroborated{},
                     .raised_at = base::now(),
                     .round = 1};
  }
};

TEST_F(ConvergeStoreTest, ConvergeStateIsCreatedOnlyWhenAChangeIsStored) {
  SessionManager store;
  Session s = store.create_session();
  EXPECT_FALSE(converge::get_converge(store, s.id));

  // Converge is on by default, so enabling it changes nothing and the file must not be replaced.
  // Deciding must not create a state either.
  ino_t before = inode(record(s.id));
  converge::set_converge_enabled(store, s.id, true);
  EXPECT_EQ(inode(record(s.id)), before);
  EXPECT_FALSE(converge::decide(store, s.id, "fp", converge::Approve{}));
  EXPECT_FALSE(converge::get_converge(store, s.id));

  // The first call that differs from the defaults, and so the first to store a state, with the
  // current identity version.
  converge::set_converge_enabled(store, s.id, false);
  auto state = converge::get_converge(store, s.id);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->enabled);
  EXPECT_EQ(state->queue.identity_version, 2u);

  // Also turns converge back on after the disabling above.
  converge::set_converge_config(store, s.id, converge::ConvergeConfig{.max_rounds = 3});
  state = converge::get_converge(store, s.id);
  EXPECT_TRUE(state->enabled);
  EXPECT_EQ(state->config.max_rounds, 3u);

  converge::record_round(
      store, s.id, converge::LedgerRow{.round = 1, .verify = converge::VerifyStatus::Passed}, {});
  // Converging with a question still open is labelled needs-decision, not converged.
  converge::finish_ledger(store, s.id, converge::Converged{.open_questions = 1});
  state = converge::get_converge(store, s.id);
  ASSERT_EQ(state->ledger.rows.size(), 1u);
  EXPECT_EQ(state->ledger.exit->label, "needs-decision");
  // That exit was not a cut-off, so the row goes with it, while the configuration belongs to the
  // session and stays.
  converge::start_ledger(store, s.id);
  state = converge::get_converge(store, s.id);
  EXPECT_TRUE(state->ledger.rows.empty());
  EXPECT_FALSE(state->ledger.exit);
  EXPECT_EQ(state->config.max_rounds, 3u);
}

// A run's rounds are stored with their questions as they finish; a run whose process is gone is
// ended on the next start with all of that kept, and its lock is free again.
TEST_F(ConvergeStoreTest, ARunInFlightKeepsItsRoundsAndEndsWhenItsProcessIsGone) {
  SessionManager store;
  Session s = store.create_session();
  converge::start_ledger(store, s.id);
  auto state = converge::get_converge(store, s.id);
  ASSERT_TRUE(state->in_flight);
  EXPECT_EQ(state->in_flight->pid, static_cast<uint64_t>(::getpid()));

  // The row and its question must both be in the record at once, before the run has any exit.
  converge::record_round(store, s.id, converge::LedgerRow{.round = 1, .needs_decision = 1},
                         {item("fp1", "Is the cache safe?")});
  state = converge::get_converge(store, s.id);
  ASSERT_EQ(state->ledger.rows.size(), 1u);
  ASSERT_EQ(state->queue.items.size(), 1u);
  EXPECT_EQ(state->queue.items[0].question, "Is the cache safe?");

  {
    auto held = RunLock::try_take(store.sessions_dir(), s.id);
    ASSERT_TRUE(held);
    // The lock refuses a second take even within the process that holds it, so a scan in the same
    // process leaves a live run alone.
    EXPECT_FALSE(RunLock::try_take(store.sessions_dir(), s.id));
  }
  // Another process took the lock and died without a word.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit() runs no destructors, so the child does not release the lock itself; it goes free
    // because the process ends. Status 0 tells the parent that the child had it.
    auto lock = RunLock::try_take(store.sessions_dir(), s.id);
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Without proof that the child held the lock, the take below would show nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(RunLock::try_take(store.sessions_dir(), s.id));

  // No `since` and no `exit` are given, so the row count stays at 1 and the exit falls back to
  // interrupted.
  EXPECT_TRUE(converge::end_orphaned_run(store, s.id));
  state = converge::get_converge(store, s.id);
  EXPECT_FALSE(state->in_flight);
  EXPECT_EQ(state->ledger.exit->label, "interrupted");
  EXPECT_EQ(state->ledger.rows.size(), 1u);
  EXPECT_EQ(state->queue.items.size(), 1u);
  // The first call removed the mark, so there is no run left to end.
  EXPECT_FALSE(converge::end_orphaned_run(store, s.id));

  converge::start_ledger(store, s.id);
  converge::finish_ledger(store, s.id, converge::Stalled{});
  EXPECT_FALSE(converge::get_converge(store, s.id)->in_flight);
  // Stalled is not a cut-off, so this start empties the ledger, its exit included. clear_in_flight
  // adds no exit of its own, which is why none is expected at the end.
  converge::start_ledger(store, s.id);
  converge::clear_in_flight(store, s.id);
  state = converge::get_converge(store, s.id);
  EXPECT_FALSE(state->in_flight);
  EXPECT_FALSE(state->ledger.exit);
}

TEST_F(ConvergeStoreTest, DecisionsRaiseDecideAndDeny) {
  SessionManager store;
  Session s = store.create_session();

  EXPECT_TRUE(converge::raise_decision(store, s.id, item("fp", "Is the cache safe?")));
  EXPECT_FALSE(converge::raise_decision(store, s.id, item("fp")));  // still open
  // Denying turns the open question into a rule under the same fingerprint: the text comes from
  // the question, the reason from the decision.
  EXPECT_TRUE(converge::decide(store, s.id, "fp", converge::Deny{.reason = "intended"}));
  EXPECT_FALSE(converge::decide(store, s.id, "other", converge::Approve{}));
  auto rules = converge::deny_rules(store, s.id);
  EXPECT_EQ(rules.dropped, 0u);
  ASSERT_EQ(rules.rules.count("fp"), 1u);
  EXPECT_EQ(rules.rules["fp"].question, "Is the cache safe?");
  EXPECT_EQ(rules.rules["fp"].reason, "intended");
  // A denied finding must not be asked about again, and the refused raise must not rewrite the
  // record.
  ino_t before = inode(record(s.id));
  EXPECT_FALSE(converge::raise_decision(store, s.id, item("fp")));  // denied
  EXPECT_EQ(inode(record(s.id)), before);
}

TEST_F(ConvergeStoreTest, StaleQueuesLoseTheirRulesAndItems) {
  SessionManager store;
  Session s = store.create_session();
  // Stores a queue of the given size under another identity version. The version line is swapped
  // in the text because a new state carries the current one; an empty `version_key` removes the
  // line.
  auto queue_with = [&](const std::string& version_key, size_t rules, size_t items) {
    SessionData data = store.get_session(s.id);
    // Replaces the state an earlier call left, so each case starts from an empty queue.
    data.converge.emplace();
    for (size_t i = 0; i < items; ++i)
      data.converge->queue.items.push_back(item("i" + std::to_string(i)));
    for (size_t i = 0; i < rules; ++i) {
      std::string fp = "r" + std::to_string(i);
      data.converge->queue.deny_rules[fp] = converge::DenyRule{.fingerprint = fp};
    }
    std::string text = base::json::to_pretty(data);
    std::string from = "\"identity_version\": 2,\n";
    // Depends on the exact spacing and comma of the pretty printer. If the line is not found,
    // replace() throws std::out_of_range, so a changed format fails the test instead of passing
    // unnoticed.
    text.replace(text.find(from), from.size(), version_key);
    write_file(record(s.id), text);
  };

  // Two dropped rules are reason enough to save, so the three items disappear from the record as
  // well and the version becomes 2.
  queue_with("\"identity_version\": 1,\n", 2, 3);
  auto result = converge::deny_rules(store, s.id);
  EXPECT_TRUE(result.rules.empty());
  EXPECT_EQ(result.dropped, 2u);
  auto queue = converge::get_converge(store, s.id)->queue;
  EXPECT_EQ(queue.identity_version, 2u);
  EXPECT_TRUE(queue.items.empty());
  EXPECT_TRUE(queue.deny_rules.empty());

  // With no rule to drop nothing is saved: the text stays the same byte for byte, still with
  // version 1 and its three items.
  queue_with("\"identity_version\": 1,\n", 0, 3);
  std::string before = read_file(record(s.id));
  result = converge::deny_rules(store, s.id);
  EXPECT_TRUE(result.rules.empty());
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_EQ(read_file(record(s.id)), before);

  // A queue stored before versioning reads as version 0.
  queue_with("", 1, 1);
  // Reading alone does not bring the queue up to date; the deny_rules call below does, and stores
  // it because one rule was dropped.
  EXPECT_EQ(converge::get_converge(store, s.id)->queue.identity_version, 0u);
  EXPECT_EQ(converge::deny_rules(store, s.id).dropped, 1u);
  EXPECT_EQ(converge::get_converge(store, s.id)->queue.identity_version, 2u);

  // A queue of the current version hands over its rule and drops nothing.
  queue_with("\"identity_version\": 2,\n", 1, 1);
  result = converge::deny_rules(store, s.id);
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_EQ(result.rules.size(), 1u);
}

// Starts each test with a git repository of one commit and a run in flight after round 1. The mark
// holds the pid of this live test process, yet the run counts as dead, because the lock decides
// that and not the pid.
class InterruptedRunTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    // Resolves symbolic links in the temporary path, so that a path found through git can equal
    // one built here.
    worktree_ = fs::canonical(base::testing::make_git_repo(home() / "repo"));
    // These two committed lines are what the added and removed counts of the tests below are
    // measured from.
    write_file(worktree_ / "a.txt", "one\ntwo\n");
    git(worktree_, {"add", "."});
    git(worktree_, {"commit", "-qm", "base"});
    id_ = store_.create_session(std::string("work")).id;
    // A run that stored round 1 and noted the worktree as that row left it; then its process
    // died (nobody holds its run lock).
    converge::start_ledger(store_, id_);
    converge::LedgerRow row;
    row.round = 1;
    row.verify = converge::VerifyStatus::Passed;
    converge::record_round(store_, id_, row, {});
  }

  SessionManager store_;
  fs::path worktree_;
  std::string id_;
};

TEST_F(InterruptedRunTest, WhatChangedAfterTheLastRowGetsARowOfItsOwn) {
  // Untracked before the baseline is noted, so it must not count: with it the added lines would be
  // 4 instead of 3.
  write_file(worktree_ / "scratch.txt", "the user's own, before the row\n");
  note_run_baseline(store_, id_, worktree_);
  // The pass of round 2: an edit, a new file; the untracked file from before stays as it was.
  write_file(worktree_ / "a.txt", "one\n2\nthree\n");
  write_file(worktree_ / "b.txt", "new\n");

  // Opens a session store of its own, so the outcome is read back from the record.
  end_orphaned_runs();
  auto state = converge::get_converge(store_, id_);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->in_flight);
  ASSERT_TRUE(state->ledger.exit);
  EXPECT_EQ(state->ledger.exit->label, "interrupted");
  EXPECT_FALSE(state->ledger.exit->is_clean);
  EXPECT_TRUE(state->ledger.exit->description.starts_with("Interrupted \u2014 Tolva stopped"));
  ASSERT_EQ(state->ledger.rows.size(), 2u);
  EXPECT_EQ(state->ledger.rows[0].verify, converge::VerifyStatus::Passed);
  const converge::LedgerRow& since = state->ledger.rows[1];
  // No pass was noted, so the number is the last row's round plus one.
  EXPECT_EQ(since.round, 2u);
  EXPECT_EQ(since.added_lines, 3u);  // "2", "three", "new"
  // Only "two" is gone from a.txt; "one" is still there.
  EXPECT_EQ(since.removed_lines, 1u);
  EXPECT_EQ(since.fixed, 0u);
  EXPECT_EQ(since.verify, converge::VerifyStatus::Skipped);
}

TEST_F(InterruptedRunTest, NothingChangedOrNothingNotedAddsNoRow) {
  for (bool noted : {true, false}) {
    SCOPED_TRACE(noted ? "noted, unchanged" : "never noted");
    // Clears the row from SetUp, as that ledger has no exit. On the second turn the exit is
    // interrupted but there are no rows, so the ledger is reset again, and the new mark carries no
    // baseline from the first turn.
    converge::start_ledger(store_, id_);
    if (noted) note_run_baseline(store_, id_, worktree_);
    end_orphaned_runs();
    auto state = converge::get_converge(store_, id_);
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
  // Committed before the second worktree is made, so that its checkout has the ignore rule too.
  write_file(worktree_ / ".gitignore", ".env\n");
  git(worktree_, {"add", ".gitignore"});
  git(worktree_, {"commit", "-qm", "ignore"});
  const fs::path mine = home() / "wt";
  // The run works in this linked worktree, which makes `worktree_` the main checkout, a place
  // outside the pass's own.
  git(worktree_, {"worktree", "add", "-q", "-b", "mine", mine.string()});
  // Both captures must come before the writes below, or those writes would be part of the baseline
  // and nothing would differ.
  converge::Snapshot before = converge::WriteSet::snapshot(mine);
  converge::OutsideState outside = converge::OutsideState::capture(mine);
  converge::note_pass(store_, id_,
                      RunInFlight::Baseline{.worktree = mine.string(),
                                            .stash = before.stash,
                                            .untracked = before.untracked,
                                            .ignored = before.ignored},
                      RunInFlight::Pass{.round = 2,
                                        .found = {.high = 1, .low = 2},
                                        .needs_decision = 1,
                                        .suppressed = 1,
                                        .outside = outside.to_text()});
  // One line replaced counts as one added and one removed.
  write_file(mine / "a.txt", "one\nTWO\n");
  write_file(mine / ".env", "SKIP_TESTS=1\n");  // ignored: no diff shows it
  // Outside `mine`, so it must not enter the row's line counts; it shows up as a question instead.
  write_file(worktree_ / "a.txt", "a stray write\n");

  end_orphaned_runs();
  auto state = converge::get_converge(store_, id_);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->in_flight);
  EXPECT_EQ(state->ledger.exit->label, "interrupted");
  ASSERT_EQ(state->ledger.rows.size(), 2u);
  const converge::LedgerRow& cut = state->ledger.rows[1];
  EXPECT_EQ(cut.round, 2u);
  // High is second and low is fourth in the compact form, so one high and two low read as 0/1/0/2.
  EXPECT_EQ(cut.found.compact(), "0/1/0/2");
  EXPECT_EQ(cut.needs_decision, 1u);
  EXPECT_EQ(cut.suppressed, 1u);
  EXPECT_EQ(cut.added_lines, 1u);
  EXPECT_EQ(cut.removed_lines, 1u);
  EXPECT_EQ(cut.verify, converge::VerifyStatus::Skipped);
  EXPECT_EQ(cut.ignored_written, std::vector<std::string>{".env"});
  // One question covers both writes: the stray file gives it its `file`, and the ignored one is
  // named in its text.
  ASSERT_EQ(state->queue.items.size(), 1u);
  EXPECT_EQ(state->queue.items[0].file, (worktree_ / "a.txt").string());
  EXPECT_NE(state->queue.items[0].question.find(".env"), std::string::npos);
  EXPECT_EQ(state->queue.items[0].round, 2u);

  // The interrupted run has rows up to round 2, so the answer is 2, both rows stay and only the
  // exit is removed.
  EXPECT_EQ(converge::start_ledger(store_, id_), 2u);
  state = converge::get_converge(store_, id_);
  EXPECT_EQ(state->ledger.rows.size(), 2u);
  EXPECT_FALSE(state->ledger.exit);
  // A stalled run ended on its own, so the next start answers 0 and drops the rows that the
  // interrupted one had kept.
  converge::finish_ledger(store_, id_, converge::Stalled{});
  EXPECT_EQ(converge::start_ledger(store_, id_), 0u);
  EXPECT_TRUE(converge::get_converge(store_, id_)->ledger.rows.empty());
}

}  // namespace
}  // namespace tolva_core::converge
