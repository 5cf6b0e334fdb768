// The converge commands through the dispatcher: switching converge mode, the state the page reads,
// decisions on queued findings, the ledger export, and the checks before a run starts.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/record.hpp"
#include "base/testing/forked_holder.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error;
using testing::ok;
using tolva_core::session::SessionManager;

// Calls commands through the dispatcher but sets up queue items and runs directly in the store and
// the runs map, so no real run is needed. The tests create SessionManager objects freely, because
// what one writes the next one reads; no state is kept in the object itself.
class ConvergeStateTest : public testing::ConvergeCommandsTest {
 protected:
  // A refused call is reported with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. Parsing then throws if the error text is not JSON, which also ends the test.
  json state() {
    testing::Answer a = call_for("get_converge_state", id_);
    EXPECT_TRUE(a.ok) << a.text;
    return json::parse(a.text);
  }
  // Queues an open item the way a run would leave it, built from JSON so that only the keys given
  // here need naming. The ASSERT leaves just this helper, so the calling test carries on after a
  // failure.
  void raise(const std::string& fingerprint, const std::string& severity = "HIGH") {
    auto item = base::json::from_json<tolva_core::converge::QueueItem>(json{
        {"fingerprint", fingerprint},
        {"question", "Is " + fingerprint + " right?"},
        {"severity", severity},
        {"file", "src/a.rs"},
        {"reason", {{"kind", "uncorroborated"}}},
        {"raised_at", "2026-01-02T03:04:05Z"},
        {"round", 1}}.dump());
    ASSERT_TRUE(tolva_core::converge::raise_decision(SessionManager(), id_, item));
  }
  // Makes the session look busy without starting a thread. The flag is the cancel request and
  // starts as false; being in the map is what counts as running.
  void register_run(const std::string& id) {
    std::lock_guard lock(state_.runs->mu);
    state_.runs->by_session[id] = std::make_shared<std::atomic<bool>>(false);
  }
  bool registered(const std::string& id) {
    std::lock_guard lock(state_.runs->mu);
    return state_.runs->by_session.contains(id);
  }
};

// The round cap is stored as sent but answered within a limit: 9 goes in, the answer reads 5, and
// the store still holds 9.
TEST_F(ConvergeStateTest, EnablingCreatesTheDefaultsWithTheRoundCapAsSent) {
  EXPECT_EQ(state(), json::parse(R"({"enabled":false,"running":false,"max_rounds":1,)"
                                 R"("headless_fixer":false,"rows":[],"queue":[],)"
                                 R"("exit_label":null,"exit_description":null,)"
                                 R"("exit_is_clean":false,"exit_checks":[]})"));
  testing::Answer a =
      call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}, {"maxRounds", 9}});
  ASSERT_TRUE(a.ok) << a.text;
  // Compares the raw text, so the order of the keys counts here, unlike in the parsed comparison
  // above.
  EXPECT_EQ(a.text, R"({"enabled":true,"running":false,"max_rounds":5,"headless_fixer":false,)"
                    R"("rows":[],"queue":[],"exit_label":null,"exit_description":null,)"
                    R"("exit_is_clean":false,"exit_checks":[]})");
  auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config.max_rounds, 9u);
  EXPECT_EQ(stored->config.review_replicates, 1u);
  EXPECT_EQ(stored->config.verify_timeout_secs, 600u);
  EXPECT_TRUE(stored->config.auto_apply_mechanical);
  EXPECT_TRUE(stored->config.verify_enabled);

  // Given keys replace their setting only; absent and null ones keep it.
  a = call("set_converge_enabled",
           {{"sessionId", id_}, {"enabled", true}, {"maxRounds", nullptr}, {"headless", true}});
  ASSERT_TRUE(a.ok) << a.text;
  stored = tolva_core::converge::get_converge(SessionManager(), id_);
  // The null sent for maxRounds left the earlier 9 in place, while headless changed in the same
  // call.
  EXPECT_EQ(stored->config.max_rounds, 9u);
  EXPECT_TRUE(stored->config.headless_fixer);
}

// Stores a cap of 3, one row and one queue item, switches off, then on again, and expects all of
// it back.
TEST_F(ConvergeStateTest, DisablingHidesAndKeepsWhatIsStored) {
  ASSERT_TRUE(call("set_converge_enabled",
                   {{"sessionId", id_}, {"enabled", true}, {"maxRounds", 3}, {"headless", true}})
                  .ok);
  raise("fp-1");
  tolva_core::converge::record_round(
      SessionManager(), id_,
      base::json::from_json<tolva_core::converge::LedgerRow>(R"({"round":1,"verify":"passed"})"),
      {});

  // The cap of 1 sent while disabling must not replace the stored 3, which the later enabling call
  // shows by sending no cap at all.
  testing::Answer off =
      call("set_converge_enabled", {{"sessionId", id_}, {"enabled", false}, {"maxRounds", 1}});
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(json::parse(off.text)["enabled"], false);
  EXPECT_EQ(json::parse(off.text)["rows"], json::array());
  EXPECT_EQ(json::parse(off.text)["max_rounds"], 1);

  testing::Answer on = call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  json dto = json::parse(on.text);
  EXPECT_EQ(dto["max_rounds"], 3);
  EXPECT_EQ(dto["headless_fixer"], true);
  EXPECT_EQ(dto["rows"].size(), 1u);
  ASSERT_EQ(dto["queue"].size(), 1u);
  EXPECT_EQ(dto["queue"][0]["fingerprint"], "fp-1");
}

// The registered flag is false, yet the session reads as running: the entry itself decides, not
// its value.
TEST_F(ConvergeStateTest, RunningIsWhetherTheSessionIsInTheRunsMap) {
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  EXPECT_EQ(state()["running"], false);
  register_run(id_);
  EXPECT_EQ(state()["running"], true);
}

TEST_F(ConvergeStateTest, DecisionsOnQueuedFindings) {
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  for (const char* fp : {"a", "b", "c", "d", "e"}) raise(fp);
  // Leaves the reason key out when none is given, so that a missing reason and an empty one can be
  // told apart.
  auto decide = [&](const std::string& fp, const std::string& decision,
                    std::optional<std::string> reason = std::nullopt) {
    json args = {{"sessionId", id_}, {"fingerprint", fp}, {"decision", decision}};
    if (reason) args["reason"] = *reason;
    return call("decide_converge_finding", args);
  };

  testing::Answer a = decide("a", "approve");
  ASSERT_TRUE(a.ok) << a.text;
  std::vector<std::string> open;
  json answered = json::parse(a.text);
  for (const auto& item : answered["queue"]) open.push_back(item["fingerprint"]);
  // The approved item is gone and the others keep the order in which they were raised.
  EXPECT_EQ(open, (std::vector<std::string>{"b", "c", "d", "e"}));

  ASSERT_TRUE(decide("b", "defer").ok);
  ASSERT_TRUE(decide("c", "deny").ok);
  ASSERT_TRUE(decide("d", "deny", "").ok);
  a = decide("e", "deny", "not a bug");
  ASSERT_TRUE(a.ok) << a.text;
  // A deferred item stays open.
  EXPECT_EQ(json::parse(a.text)["queue"].size(), 1u);
  EXPECT_EQ(json::parse(a.text)["queue"][0]["fingerprint"], "b");

  auto queue = tolva_core::converge::get_converge(SessionManager(), id_)->queue;
  // A missing reason becomes "denied", while an empty one is kept as the empty string; only the
  // three denials leave a rule behind.
  EXPECT_EQ(queue.deny_rules.at("c").reason, "denied");
  EXPECT_EQ(queue.deny_rules.at("d").reason, "");
  EXPECT_EQ(queue.deny_rules.at("e").reason, "not a bug");
  EXPECT_FALSE(queue.deny_rules.contains("b"));

  // An item already decided still takes a decision.
  EXPECT_TRUE(decide("a", "defer").ok);
}

TEST_F(ConvergeStateTest, DecisionErrors) {
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  raise("a");
  struct Case {
    std::string fingerprint, decision;
    testing::Answer answer;
  };
  // Decision words are case-sensitive, and the message quotes the text as it was sent, even when
  // it is empty.
  const std::vector<Case> cases = {
      {"a", "Approve", error("unknown decision 'Approve'")},
      {"a", "", error("unknown decision ''")},
      {"missing", "approve", error("no queued finding missing")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("decide_converge_finding",
                   {{"sessionId", id_}, {"fingerprint", c.fingerprint}, {"decision", c.decision}}),
              c.answer)
        << c.decision;
  }
  // The decision text is checked before the store is read.
  EXPECT_EQ(call("decide_converge_finding",
                 {{"sessionId", "no-such"}, {"fingerprint", "a"}, {"decision", "maybe"}}),
            error("unknown decision 'maybe'"));
  // A session without converge state has nothing queued.
  std::string other = SessionManager().create_session().id;
  EXPECT_EQ(call("decide_converge_finding",
                 {{"sessionId", other}, {"fingerprint", "a"}, {"decision", "approve"}}),
            error("no queued finding a"));
}

TEST_F(ConvergeStateTest, LedgerExport) {
  // Without any converge state the export answers an empty ledger instead of an error.
  EXPECT_EQ(call_for("export_converge_ledger", id_), ok(R"({"exit":null,"rounds":[]})"));
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  SessionManager store;
  tolva_core::converge::record_round(store, id_,
                                     base::json::from_json<tolva_core::converge::LedgerRow>(
                                         R"({"round":1,"added_lines":3,"verify":"passed"})"),
                                     {});
  // Ends the ledger with an exit, so that the export has a label to carry as well as the one
  // recorded round.
  tolva_core::converge::finish_ledger(store, id_, tolva_core::converge::Stalled{});
  testing::Answer a = call_for("export_converge_ledger", id_);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(json::parse(a.text),
            tolva_core::converge::get_converge(store, id_)->ledger.to_bench_json());
  EXPECT_EQ(json::parse(a.text)["exit"]["label"], "stalled");
}

// Cancelling an idle session succeeds, logs the request and adds no entry to the map; with a run
// registered, the same call sets its flag.
TEST_F(ConvergeStateTest, CancelWithoutARunChangesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_for("cancel_message", id_), ok("null"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "🛑 Cancel requested for session '" + id_ + "'\n");
  EXPECT_FALSE(registered(id_));

  register_run(id_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_for("cancel_message", id_), ok("null"));
  ::testing::internal::GetCapturedStderr();
  std::lock_guard lock(state_.runs->mu);
  // The entry must still be there, since at() throws otherwise: cancelling only raises the flag
  // and leaves the removal to others.
  EXPECT_TRUE(state_.runs->by_session.at(id_)->load());
}

// Goes through the refusals of a start: no session id, no converge state, state switched off, no
// repository, and a run already going. A refused start must not leave an entry behind, or the
// session would read as running from then on.
TEST_F(ConvergeStateTest, StartRefusalsLeaveNoRegistration) {
  EXPECT_EQ(call_for("start_converge", ""), error("a converge run needs a session"));
  EXPECT_EQ(call_for("start_converge", id_), error("converge mode is off for this session"));
  EXPECT_FALSE(registered(id_));
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", false}}).ok);
  EXPECT_EQ(call_for("start_converge", id_), error("converge mode is off for this session"));

  // A session on a folder that is no repository.
  fs::path plain = home() / "plain";
  fs::create_directories(plain);
  std::string other = SessionManager().create_session().id;
  SessionManager().set_project_root(other, plain);
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", other}, {"enabled", true}}).ok);
  // Converge mode is enabled first, because otherwise the start would be refused for being off and
  // the repository check would not be reached.
  EXPECT_EQ(call_for("start_converge", other), error("converge needs a git repository"));
  EXPECT_FALSE(registered(other));

  // A run in flight refuses a second start and stays registered.
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  register_run(id_);
  EXPECT_EQ(call_for("start_converge", id_), error("this session already has a run in flight"));
  // The refusal must not remove the entry, which belongs to the run that is already going.
  EXPECT_TRUE(registered(id_));
}

// A run of this process, or of another Tolva process (its run lock, held by a forked child that
// dies afterwards): either way the worktree and session commands wait for it, the page reads the
// session as running, and once it is over they go ahead.
TEST_F(ConvergeStateTest, WorktreeCommandsWaitForARunInFlightOfAnyProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a child, which ThreadSanitizer cannot run";
#endif
  // Gives the session a worktree, so that the discard at the end has something to act on.
  ASSERT_TRUE(call_for("ensure_session_workdir", id_).ok);
  ASSERT_TRUE(call("set_converge_enabled", {{"sessionId", id_}, {"enabled", true}}).ok);
  const std::string tail =
      " is not possible while a converge run is in flight for this session; cancel it or wait "
      "for it to finish";
  for (bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "a run of this process" : "a run of another process");
    // Declared outside the branch so that the child keeps holding the lock through all the checks
    // below.
    std::optional<base::testing::ForkedHolder> other;
    if (ours) {
      register_run(id_);
    } else {
      other.emplace([&] { return testing::holds_run_lock(id_); });
      // Confirms that the child got the lock before anything is checked; otherwise the refusals
      // could fail for the wrong reason.
      ASSERT_TRUE(other->taken());
    }
    EXPECT_EQ(state()["running"], true);
    EXPECT_EQ(call_for("merge_worktree", id_), error("merging" + tail));
    EXPECT_EQ(call_for("discard_worktree", id_), error("discarding the worktree" + tail));
    EXPECT_EQ(call("rename_session_branch", {{"sessionId", id_}, {"name", "feature"}}),
              error("renaming the branch" + tail));
    EXPECT_EQ(call("delete_session", {{"sessionKey", id_}}), error("deleting the session" + tail));
    EXPECT_EQ(call_for("start_converge", id_), error("this session already has a run in flight"));
    // The session can still be read, so the refused delete removed nothing.
    EXPECT_TRUE(SessionManager().get_session(id_).session.id == id_);
    // Each case ends its run in its own way, by emptying the map or by killing the child, whose
    // lock goes with it.
    if (ours) {
      std::lock_guard lock(state_.runs->mu);
      state_.runs->by_session.clear();
    } else {
      other->kill();
    }
    EXPECT_EQ(state()["running"], false);
  }
  // The same commands now succeed, which shows that the run alone was blocking them. The worktree
  // goes first, since deleting the session removes the id that the discard needs.
  EXPECT_TRUE(call_for("discard_worktree", id_).ok);
  EXPECT_TRUE(call("delete_session", {{"sessionKey", id_}}).ok);
}

}  // namespace
}  // namespace tolva_desktop::commands
