// Converge runs end to end through the commands: a real repository with its own check, the fake
// agent CLI on PATH as the reviewer, and a `claude -p` of the test's own as the headless fixer.
#include "tolva-desktop/src/commands/support/converge_task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/lines.hpp"
#include "base/src/process.hpp"
#include "base/src/process_guard.hpp"
#include "base/testing/forked_holder.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/session/run_lock.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"
#include "tolva-desktop/src/commands/testing/null_check.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::git;
using base::testing::write_file;
using nlohmann::json;
using testing::error;
using testing::kNullCheck;
using testing::ok;
using tolva_core::session::SessionManager;

// calc.py carries a fault the project's own check sees; the fixer below mends it.
constexpr const char* kFaulty = "def total(values):\n    return sum(values)  # fault\n";
constexpr const char* kCheck =
    "if grep -q '# fault' calc.py 2>/dev/null; then echo 'FAILED calc.py: total breaks'; "
    "exit 1; fi\necho 'all passed'\n";

class ConvergeRunTest : public testing::ConvergeCommandsTest {
 protected:
  void enable(uint64_t max_rounds, bool headless = true) {
    testing::Answer a = call(
        "set_converge_enabled",
        {{"sessionId", id_}, {"enabled", true}, {"maxRounds", max_rounds}, {"headless", headless}});
    ASSERT_TRUE(a.ok) << a.text;
  }
  // A repository whose tolva.toml runs check.sh, and the session's worktree holding the fault.
  fs::path faulty_worktree() {
    write_file(repo_ / "tolva.toml", "[verify]\ntest = [\"sh check.sh\"]\n");
    write_file(repo_ / "check.sh", kCheck);
    git(repo_, {"add", "tolva.toml", "check.sh"});
    git(repo_, {"commit", "-q", "-m", "check"});
    testing::Answer a = call_for("ensure_session_workdir", id_);
    EXPECT_TRUE(a.ok) << a.text;
    fs::path worktree = json::parse(a.text).get<std::string>();
    write_file(worktree / "calc.py", kFaulty);
    return worktree;
  }
  // `claude` on PATH: `claude -p` runs fixer.sh; any other call (noted in reviews.log) is the
  // fake agent CLI answering a review with `found` while the fault is in the folder, else with
  // no findings.
  void agents(const json& found, const std::string& fixer) {
    fs::path dir = home() / "agents";
    fs::create_directories(dir);
    write_file(dir / "found.json", review_scenario(found).dump());
    write_file(dir / "clean.json", review_scenario(json::array()).dump());
    write_file(dir / "fixer.sh", fixer);
    agent_script("for a; do [ \"$a\" = -p ] && exec sh " + (dir / "fixer.sh").string() +
                 "; done\n"
                 "case \"$*\" in *--version*) ;; *) echo review >> " +
                 (dir / "reviews.log").string() +
                 ";; esac\n"
                 "if grep -q '# fault' calc.py 2>/dev/null; then scenario=found; else "
                 "scenario=clean; fi\n"
                 "FAKE_CLAUDE_SCENARIO=" +
                 dir.string() + "/$scenario.json exec " +
                 tembrik::testing::fake_claude_path().string() + " \"$@\"");
  }
  // The session's worktree holds notes.md; the first review asks a question about it (round 1
  // ends with it queued) and every later review hangs.
  tembrik::testing::FakeCli& asks_then_hangs() {
    testing::Answer made = call_for("ensure_session_workdir", id_);
    EXPECT_TRUE(made.ok) << made.text;
    write_file(fs::path(json::parse(made.text).get<std::string>()) / "notes.md", "Draft.\n");
    json question = json::array({{{"severity", "MEDIUM"},
                                  {"file", "notes.md"},
                                  {"line", 1},
                                  {"body", "Consider a clearer title."},
                                  {"confidence", 80}}});
    json runs =
        json::array({json{{"times", 1}, {"steps", review_scenario(question)["steps"]}},
                     json{{"steps", json::array({{{"wait_user", true}}})}, {"then", "hang"}}});
    return fake_agent({{"runs", runs}});
  }
  static std::string mending_fixer() {
    return "cat >/dev/null\nsed -i 's/# fault/# mended/' calc.py\n"
           "echo '{\"type\":\"result\",\"is_error\":false,\"total_cost_usd\":0.02,"
           "\"result\":\"fixed\"}'\n";
  }
  // A fix pass that never ends on its own, once it has half mended the fault and left a mark.
  std::string hanging_fixer() {
    return "sed -i 's/# fault/# half done/' calc.py\ntouch " + (home() / "fixing").string() +
           "\nexec sleep 60\n";
  }
  bool wait_for_file(const fs::path& path) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (fs::exists(path)) return true;
    }
    return false;
  }
  bool wait_for_lock_free() {
    return wait_until(
        [&] { return !tolva_core::session::RunLock::held(SessionManager().sessions_dir(), id_); });
  }
  static bool wait_until(const std::function<bool()>& pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if (pred()) return true;
    }
    return pred();
  }
  // Running: neither gone nor a zombie.
  static bool running(pid_t pid) {
    for (const base::ProcessInfo& p : base::list_processes()) {
      if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
    }
    return false;
  }
  // A fix pass that mends the fault and leaves a daemon behind (`setsid -f`, as a dev server or
  // a watcher is started), which writes into the worktree's package.json and noted its pid in
  // `pid_file`; then `rest`.
  static std::string daemon_fixer(const fs::path& pid_file, const std::string& rest) {
    const std::string p = pid_file.string();
    return "cat >/dev/null\nsed -i 's/# fault/# mended/' calc.py\n"
           "setsid -f sh -c 'echo $$ > " +
           p + ".tmp; mv " + p + ".tmp " + p +
           "; while :; do echo x >> package.json; sleep 0.05; done' </dev/null >/dev/null 2>&1\n"
           "while [ ! -s " +
           p + " ]; do sleep 0.01; done\n" + rest;
  }
  static pid_t pid_in(const fs::path& file) {
    return static_cast<pid_t>(std::stol(base::testing::read_file(file)));
  }

  // Another Tolva process on the same HOME: the real commands in a forked child, guarding its
  // children as the application does, which starts a run of the session and then waits for
  // SIGTERM, on which it quits as the application does (its runs cancelled and waited for).
  struct Instance {
    pid_t pid = -1;
    void start(const std::string& id) {
      std::fflush(stdout);
      std::fflush(stderr);
      pid = ::fork();
      if (pid != 0) return;
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
      base::guard_children();
      auto* other = new testing::CommandHarness;
      other->call("start_converge", json{{"sessionId", id}}.dump());
      int sig = 0;
      ::sigwait(&term, &sig);
      other->state.stop_runs();
      ::_exit(0);
    }
    void end(int sig) {
      if (pid <= 0) return;
      ::kill(pid, sig);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Instance() { end(SIGKILL); }
  };
  std::vector<json> rounds() {
    std::vector<json> out;
    for (const auto& e : events_.named("converge:round")) out.push_back(e.json());
    return out;
  }
  json state() { return json::parse(call_for("get_converge_state", id_).text); }
  // How many reviews the agents of agents() answered.
  size_t reviews() {
    fs::path log = home() / "agents" / "reviews.log";
    return fs::exists(log) ? base::split_lines(base::testing::read_file(log)).size() : 0;
  }

  static void sh(const std::string& script) {
    base::Output out = base::run({.argv = {"sh", "-c", script}, .err = base::Stdio::Pipe});
    ASSERT_TRUE(out.status.success()) << script << ": " << out.err;
  }

  // A run over the session store moved onto a 1 MiB tmpfs, filled before the start or by the
  // fix pass of round 1, while a ledger of an earlier run is stored.
  void store_fills_up(bool at_start) {
    base::testing::ScopedEnv one_call_per_review("SELF_CRITIQUE", "false");
    enable(3);
    fs::path worktree = faulty_worktree();
    tolva_core::converge::start_ledger(SessionManager(), id_);
    tolva_core::converge::finish_ledger(SessionManager(), id_, tolva_core::converge::Stalled{});

    fs::path store = SessionManager().sessions_dir();
    fs::path kept = home() / "kept-sessions";
    fs::rename(store, kept);
    fs::create_directories(store);
    if (::mount("tolva-test", store.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      int error = errno;
      fs::remove(store);
      fs::rename(kept, store);
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{store};
    sh("cp -a '" + kept.string() + "/.' '" + store.string() + "'");
    fs::path filler = store / "filler";
    std::string fill = "dd if=/dev/zero of='" + filler.string() + "' bs=4096 2>/dev/null; true";
    if (at_start) sh(fill);
    // The fixer mends the fault, and fills the disk as it does.
    agents(kNullCheck, fill + "\n" + mending_fixer());

    ASSERT_EQ(call_for("start_converge", id_), ok("null"));
    auto end = wait_for_end();
    ASSERT_TRUE(end);
    ASSERT_EQ(end->name, "stream:error") << end->payload;
    EXPECT_NE(end->payload.find("No space left on device"), std::string::npos) << end->payload;
    EXPECT_EQ(events_.count("converge:round"), 0u);
    EXPECT_EQ(events_.count("converge:migrated"), 0u);
    EXPECT_EQ(events_.count("converge:done"), 0u);
    EXPECT_EQ(reviews(), at_start ? 0u : 1u);  // round 1's review, and no round 2

    fs::remove(filler);
    auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->ledger.rows.empty());
    if (at_start) {
      // The earlier run's ledger stands as it was, not marked as this run's.
      ASSERT_TRUE(stored->ledger.exit);
      EXPECT_EQ(stored->ledger.exit->label, "stalled");
      EXPECT_FALSE(stored->in_flight);
    } else {
      // This run's start was stored: its ledger was reset, and the fix is in the worktree.
      EXPECT_FALSE(stored->ledger.exit);
      EXPECT_EQ(base::testing::read_file(worktree / "calc.py"),
                "def total(values):\n    return sum(values)  # mended\n");
      // With room again, the next start stores the run's end first, with the round whose row
      // the full store could not keep; the new run's rounds follow it.
      agents(kNullCheck, mending_fixer());
      ASSERT_EQ(call_for("start_converge", id_), ok("null"));
      ASSERT_TRUE(events_.wait_for_count("converge:done", 1, 120s));
      stored = tolva_core::converge::get_converge(SessionManager(), id_);
      ASSERT_GE(stored->ledger.rows.size(), 2u);
      const tolva_core::converge::LedgerRow& cut = stored->ledger.rows[0];
      EXPECT_EQ(cut.round, 1u);
      EXPECT_EQ(cut.found.compact(), "0/1/0/0");
      // calc.py is not tracked: the pass's version counts whole, as the loop counts it.
      EXPECT_EQ(cut.added_lines, 2u);
      EXPECT_EQ(cut.removed_lines, 0u);
      EXPECT_EQ(cut.verify, tolva_core::converge::VerifyStatus::Skipped);
      EXPECT_EQ(stored->ledger.rows[1].round, 2u);
    }
  }
};

TEST_F(ConvergeRunTest, ARunThatFindsNothingStalls) {
  enable(3);
  // Deny rules of an older identity version are dropped as the run starts.
  SessionManager store;
  auto data = store.get_session(id_);
  data.converge->queue = base::json::from_json<tolva_core::converge::DecisionQueue>(
      R"({"identity_version":1,"deny_rules":{)"
      R"("a":{"fingerprint":"a","reason":"r","question":"q","created_at":"2026-01-01T00:00:00Z"},)"
      R"("b":{"fingerprint":"b","reason":"r","question":"q","created_at":"2026-01-01T00:00:00Z"}}})");
  store.save_session_data(data);
  fake_agent(review_scenario(kNullCheck));

  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "converge:done") << end->payload;
  json done = end->json();
  EXPECT_EQ(done["session_id"], id_);
  EXPECT_EQ(done["exit_label"], "stalled");
  EXPECT_EQ(done["exit_is_clean"], false);

  auto migrated = events_.named("converge:migrated");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0].payload, R"({"session_id":")" + id_ + R"(","dropped":2})");
  std::vector<json> rows = rounds();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_id"], id_);
  EXPECT_EQ(rows[0]["row"]["found"], "0/0/0/0");
  EXPECT_EQ(rows[0]["row"]["net_lines"], "+0");
  EXPECT_EQ(running_at_final(), std::vector<bool>{false});

  json after = state();
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["exit_label"], "stalled");
  EXPECT_EQ(after["exit_description"], done["exit_description"]);
  ASSERT_EQ(after["rows"].size(), 1u);
  EXPECT_EQ(after["rows"][0], rows[0]["row"]);
  EXPECT_EQ(json::parse(call_for("export_converge_ledger", id_).text)["rounds"].size(), 1u);
  // The folder was clean: nobody was asked to review it.
  EXPECT_EQ(fake_->invocations(), 0u);
}

TEST_F(ConvergeRunTest, AMechanicalFaultTheCheckSeesIsMendedAndConverges) {
  enable(3);
  fs::path worktree = faulty_worktree();
  agents(kNullCheck, mending_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  EXPECT_EQ(end->json()["exit_label"], "converged") << end->payload;
  EXPECT_EQ(end->json()["exit_is_clean"], true);

  std::vector<json> rows = rounds();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["row"]["found"], "0/1/0/0");
  EXPECT_EQ(rows[0]["row"]["fixed"], 1);
  EXPECT_EQ(rows[0]["row"]["verify"], "pass");
  EXPECT_EQ(rows[1]["row"]["round"], 2);
  EXPECT_EQ(rows[1]["row"]["found_total"], 0);
  EXPECT_EQ(base::testing::read_file(worktree / "calc.py"),
            "def total(values):\n    return sum(values)  # mended\n");
  // The user's checkout is untouched.
  EXPECT_FALSE(fs::exists(repo_ / "calc.py"));
  EXPECT_EQ(state()["exit_is_clean"], true);
}

// A cloned repository's own agent settings: neither the round's review nor its fix pass (the
// agent fixer here, the headless one in the fixers' tests) runs their hooks.
TEST_F(ConvergeRunTest, ARoundRunsNoneOfTheRepositorysOwnAgentSettings) {
  enable(1, /*headless=*/false);
  fs::path worktree = faulty_worktree();
  const fs::path marker = home() / "hook-ran";
  tembrik::testing::write_repository_hooks(worktree, marker);
  fake_agent(review_scenario(kNullCheck));
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  std::vector<json> rows = rounds();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["row"]["fixed"], 1);
  EXPECT_GE(fake_->invocations(), 2u);  // the review and the fix pass
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ConvergeRunTest, AWorktreeWhoseGitWasPointedElsewhereIsRefused) {
  enable(1);
  fs::path worktree = faulty_worktree();
  git(worktree, {"init", "-q", "--bare", ".evil"});
  write_file(worktree / ".git", "gitdir: .evil\n");
  fake_agent(review_scenario(kNullCheck));
  EXPECT_EQ(call_for("start_converge", id_),
            error("refusing to run git in " + worktree.string() +
                  ": its .git does not point at the git folder this repository registered for "
                  "it"));
  EXPECT_EQ(fake_->invocations(), 0u);
  EXPECT_FALSE(state()["running"]);
}

TEST_F(ConvergeRunTest, FindingsNothingBacksAreQueuedForDecisions) {
  enable(1);
  faulty_worktree();
  // Three places, so three fingerprints; none names a fix the loop may make by itself.
  json findings = json::array();
  for (const char* file : {"calc.py", "check.sh", "README.md"}) {
    findings.push_back({{"severity", "MEDIUM"},
                        {"file", file},
                        {"line", 1},
                        {"body", std::string("Consider a clearer name in ") + file + "."},
                        {"confidence", 80}});
  }
  agents(findings, mending_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;

  json dto = state();
  ASSERT_EQ(dto["queue"].size(), 3u) << dto;
  EXPECT_EQ(rounds().at(0)["row"]["needs_decision"], 3);
  std::vector<std::string> fps;
  for (const auto& item : dto["queue"]) fps.push_back(item["fingerprint"]);
  auto decide = [&](const std::string& fp, const std::string& decision) {
    return call("decide_converge_finding",
                {{"sessionId", id_}, {"fingerprint", fp}, {"decision", decision}});
  };
  ASSERT_TRUE(decide(fps[0], "approve").ok);
  ASSERT_TRUE(decide(fps[1], "defer").ok);
  testing::Answer last = decide(fps[2], "deny");
  ASSERT_TRUE(last.ok) << last.text;
  json queue = json::parse(last.text)["queue"];
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["fingerprint"], fps[1]);
  EXPECT_EQ(
      tolva_core::converge::get_converge(SessionManager(), id_)->queue.deny_rules.at(fps[2]).reason,
      "denied");
}

TEST_F(ConvergeRunTest, CancelEndsTheRunAndASecondStartWaitsForIt) {
  enable(3);
  fs::path worktree = faulty_worktree();
  agents(kNullCheck, hanging_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  ASSERT_TRUE(wait_for_file(home() / "fixing"));

  EXPECT_EQ(call_for("start_converge", id_), error("this session already has a run in flight"));
  EXPECT_EQ(state()["running"], true);
  EXPECT_FALSE(call_for("merge_worktree", id_).ok);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_for("cancel_message", id_), ok("null"));
  ::testing::internal::GetCapturedStderr();
  auto end = wait_for_end(30s);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  EXPECT_EQ(end->json()["exit_label"], "cancelled");
  EXPECT_EQ(running_at_final(), std::vector<bool>{false});
  json stopped = state();
  EXPECT_EQ(stopped["exit_label"], "cancelled");
  // The stopped pass's edit is in its round's row, unverified, and in the worktree as it left it.
  ASSERT_EQ(stopped["rows"].size(), 1u) << stopped;
  EXPECT_EQ(stopped["rows"][0]["fixed"], 0);
  EXPECT_GT(stopped["rows"][0]["churn"].get<uint64_t>(), 0u);
  EXPECT_EQ(stopped["rows"][0]["verify"], "skipped");
  EXPECT_EQ(base::testing::read_file(worktree / "calc.py"),
            "def total(values):\n    return sum(values)  # half done\n");
  write_file(worktree / "calc.py", kFaulty);

  // Once the run is over a new one may start; this time the fixer mends the fault.
  agents(kNullCheck, mending_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  ASSERT_TRUE(events_.wait_for_count("converge:done", 2, 120s));
  EXPECT_EQ(events_.named("converge:done").back().json()["exit_label"], "converged");
}

// A fixer that also writes into the main checkout: the run finds it, queues a question naming the
// file and cannot end clean; the stray edit stays where the fixer left it.
TEST_F(ConvergeRunTest, AFixerWritingIntoTheMainCheckoutIsQueuedAndNeverClean) {
  enable(3);
  faulty_worktree();
  fs::path stray = repo_ / "check.sh";
  agents(kNullCheck, "echo '# stray' >> " + stray.string() + "\n" + mending_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  EXPECT_EQ(end->json()["exit_label"], "needs-decision") << end->payload;
  EXPECT_EQ(end->json()["exit_is_clean"], false);

  json dto = state();
  ASSERT_EQ(dto["queue"].size(), 1u) << dto;
  std::string question = dto["queue"][0]["question"];
  EXPECT_NE(question.find(stray.string()), std::string::npos) << question;
  EXPECT_EQ(dto["queue"][0]["round"], 1);
  EXPECT_EQ(dto["queue"][0]["file"], stray.string());
  // Nothing outside the worktree is reverted.
  EXPECT_EQ(base::testing::read_file(stray), std::string(kCheck) + "# stray\n");
}

// Two processes and one session: while a run is in flight in another process, start_converge is
// refused; that process killed in round 2 leaves round 1's row and question in the store, and
// the next start of the application reads the run as ended.
TEST_F(ConvergeRunTest, ARunKilledInRoundTwoIsRefusedElsewhereAndReadsAsEndedAfter) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "runs a forked child that starts threads, which ThreadSanitizer cannot run";
#endif
  base::testing::ScopedEnv one_call_per_review("SELF_CRITIQUE", "false");
  enable(3, false);
  write_file(repo_ / "tolva.toml", "[verify]\ntest = [\"sh fail.sh\"]\n");
  write_file(repo_ / "fail.sh", "exit 1\n");
  git(repo_, {"add", "."});
  git(repo_, {"commit", "-q", "-m", "check"});
  tembrik::testing::FakeCli& fake = asks_then_hangs();

  // The other process and the agent CLI it hung end with the test, even one that fails: a child
  // left behind would hold the test's output open.
  struct Peer {
    const tembrik::testing::FakeCli& fake;
    pid_t pid = -1;
    void end() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      // The hung agent CLI leads a group of its own.
      std::string records = base::testing::read_file(fake.record_path());
      for (std::string_view line : base::split_lines(records)) {
        json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("pid")) ::kill(-entry["pid"].get<pid_t>(), SIGKILL);
      }
    }
    ~Peer() { end(); }
  } peer{fake};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  peer.pid = child;
  if (child == 0) {
    {
      testing::CommandHarness other;
      other.call("start_converge", json{{"sessionId", id_}}.dump());
      // Runs until it is killed.
      while (true) ::pause();
    }
  }
  // Round 2's review has started once its row 1 is stored and the fake started twice.
  bool in_round_two = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !in_round_two && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
    in_round_two = stored && stored->ledger.rows.size() == 1 && fake.invocations() >= 2;
  }
  EXPECT_TRUE(in_round_two);
  EXPECT_EQ(call_for("start_converge", id_), error("this session already has a run in flight"));
  // The other process's run is this page's too: shown as running, and its worktree kept.
  EXPECT_EQ(state()["running"], true);
  const std::string refused =
      " is not possible while a converge run is in flight for this session; cancel it or wait "
      "for it to finish";
  EXPECT_EQ(call_for("merge_worktree", id_), error("merging" + refused));
  EXPECT_EQ(call_for("discard_worktree", id_), error("discarding the worktree" + refused));

  peer.end();

  // Followed since it was shown: once its process is gone it is ended as interrupted, its row and
  // question kept, and the page hears of it.
  ASSERT_TRUE(events_.wait_for_count("converge:done", 1, 60s));
  EXPECT_EQ(events_.named("converge:done")[0].json()["exit_label"], "interrupted");
  auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->in_flight);
  ASSERT_EQ(stored->ledger.rows.size(), 1u);
  EXPECT_EQ(stored->ledger.rows[0].needs_decision, 1u);
  ASSERT_EQ(stored->queue.items.size(), 1u);
  EXPECT_EQ(stored->queue.items[0].round, 1u);
  EXPECT_EQ(stored->queue.items[0].question, "Consider a clearer title.");
  json dto = state();
  EXPECT_EQ(dto["running"], false);
  EXPECT_EQ(dto["exit_label"], "interrupted");
  EXPECT_EQ(dto["rows"].size(), 1u);
  EXPECT_EQ(dto["queue"].size(), 1u);

  // The kernel let go of the dead process's lock: a new run may start, and it keeps the
  // interrupted run's row, its own rounds following it.
  fake_agent(review_scenario(json::array()));
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  ASSERT_TRUE(events_.wait_for_count("converge:done", 2, 120s));
  dto = state();
  ASSERT_GE(dto["rows"].size(), 2u) << dto;
  EXPECT_EQ(dto["rows"][0]["round"], 1);
  EXPECT_EQ(dto["rows"][0]["needs_decision"], 1);
  EXPECT_EQ(dto["rows"][1]["round"], 2);
  EXPECT_NE(dto["exit_label"], "interrupted");
}

// Another process holding the session's run lock (a forked child, killed afterwards) keeps every
// start out, the page reads the session as running meanwhile, and its death lets the next one in.
TEST_F(ConvergeRunTest, TheRunLockOfAnotherProcessRefusesTheStart) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forks a child, which ThreadSanitizer cannot run";
#endif
  enable(1);
  base::testing::ForkedHolder holder([&] { return testing::holds_run_lock(id_); });
  ASSERT_TRUE(holder.taken());
  EXPECT_EQ(call_for("start_converge", id_), error("this session already has a run in flight"));
  EXPECT_EQ(state()["running"], true);
  holder.kill();
  EXPECT_TRUE(wait_for_lock_free());
  EXPECT_EQ(state()["running"], false);
  fake_agent(review_scenario(json::array()));
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  EXPECT_TRUE(events_.wait_until(
      [](const auto& all) {
        for (const auto& e : all) {
          if (e.name == "converge:done" && e.json()["exit_label"] != "") return true;
        }
        return false;
      },
      120s));
}

TEST_F(ConvergeRunTest, AnOutcomeThatCannotBeStoredIsAnError) {
  enable(3);
  faulty_worktree();
  agents(kNullCheck, hanging_fixer());
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  ASSERT_TRUE(wait_for_file(home() / "fixing"));
  base::write_file_atomic(SessionManager().sessions_dir() / (id_ + ".json"), "not json");
  ::testing::internal::CaptureStderr();
  call_for("cancel_message", id_);
  ::testing::internal::GetCapturedStderr();
  auto end = wait_for_end(30s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "stream:error") << end->payload;
  EXPECT_TRUE(end->json()["error"].get<std::string>().starts_with("converge run failed: "))
      << end->payload;
  EXPECT_EQ(running_at_final(), std::vector<bool>{false});
  EXPECT_EQ(events_.count("converge:done"), 0u);
}

// A headless pass that fails after it wrote, in the worktree and in the main checkout: the run
// ends with its error, and its round's row and question are stored before it.
TEST_F(ConvergeRunTest, AFailedFixPassIsStoredWithItsRowAndQuestion) {
  enable(3);
  fs::path worktree = faulty_worktree();
  fs::path stray = repo_ / "notes.md";
  agents(kNullCheck, "cat >/dev/null\nsed -i 's/# fault/# half done/' calc.py\necho 'Notes.' > " +
                         stray.string() +
                         "\necho '{\"type\":\"result\",\"is_error\":true,\"result\":\"gave up\"}'\n"
                         "exit 1\n");
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "stream:error") << end->payload;
  EXPECT_TRUE(end->json()["error"].get<std::string>().ends_with("` failed: gave up"))
      << end->payload;
  std::vector<json> rows = rounds();
  ASSERT_EQ(rows.size(), 1u);
  json dto = state();
  ASSERT_EQ(dto["rows"].size(), 1u) << dto;
  EXPECT_EQ(dto["rows"][0], rows[0]["row"]);
  EXPECT_EQ(dto["rows"][0]["fixed"], 0);
  EXPECT_EQ(dto["rows"][0]["churn"], 2);
  EXPECT_EQ(dto["rows"][0]["verify"], "skipped");
  ASSERT_EQ(dto["queue"].size(), 1u) << dto;
  EXPECT_EQ(dto["queue"][0]["file"], stray.string());
  EXPECT_FALSE(tolva_core::converge::get_converge(SessionManager(), id_)->in_flight);
  EXPECT_EQ(base::testing::read_file(worktree / "calc.py"),
            "def total(values):\n    return sum(values)  # half done\n");
  // The error is the run's outcome, read back as the page reloads it (or a restart reads it).
  EXPECT_EQ(dto["running"], false);
  EXPECT_EQ(dto["exit_label"], "failed");
  EXPECT_EQ(dto["exit_description"], end->json()["error"]);
  EXPECT_EQ(dto["exit_is_clean"], false);
}

// A review that hangs: cancel ends its agent, and the run ends cancelled with the rows of the
// rounds before it.
TEST_F(ConvergeRunTest, CancelEndsAReviewThatHangs) {
  base::testing::ScopedEnv one_call_per_review("SELF_CRITIQUE", "false");
  enable(3, false);
  tembrik::testing::FakeCli& fake = asks_then_hangs();
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  ASSERT_TRUE(
      wait_until([&] { return events_.count("converge:round") == 1 && fake.invocations() >= 2; }));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_for("cancel_message", id_), ok("null"));
  ::testing::internal::GetCapturedStderr();
  auto end = wait_for_end(30s);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  EXPECT_EQ(end->json()["exit_label"], "cancelled");
  json dto = state();
  EXPECT_EQ(dto["exit_label"], "cancelled");
  ASSERT_EQ(dto["rows"].size(), 1u);
  EXPECT_EQ(dto["rows"][0]["needs_decision"], 1);
  // The hung reviewer was ended with its run.
  const std::string record = base::testing::read_file(fake.record_path());
  for (std::string_view line : base::split_lines(record)) {
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("pid")) {
      EXPECT_FALSE(running(entry["pid"].get<pid_t>())) << line;
    }
  }
}

// A daemon a fix pass leaves behind ends with the pass.
TEST_F(ConvergeRunTest, ADaemonTheFixerLeavesEndsWithThePass) {
  enable(1);
  fs::path worktree = faulty_worktree();
  const fs::path daemon = home() / "daemon";
  agents(kNullCheck,
         daemon_fixer(daemon,
                      "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"fixed\"}'\n"));
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "converge:done") << end->payload;
  ASSERT_TRUE(fs::exists(daemon));
  const pid_t pid = pid_in(daemon);
  EXPECT_TRUE(wait_until([&] { return !running(pid); })) << "the daemon outlived the pass";
  ::kill(pid, SIGKILL);
}

// Another instance on the same HOME in a fix pass that wrote into the main checkout and left a
// daemon, quit with SIGTERM or killed with SIGKILL: the daemon ends with it, and its run ends
// (here, interrupted, when it was killed) with the round's row (what its review found and what
// the pass changed) and the question for the write outside.
TEST_F(ConvergeRunTest, AnInstanceEndedDuringAPassTakesItsDaemonAndLeavesItsRoundAndQuestion) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "runs a forked child that starts threads, which ThreadSanitizer cannot run";
#endif
  base::testing::ScopedEnv one_call_per_review("SELF_CRITIQUE", "false");
  enable(3);
  fs::path worktree = faulty_worktree();
  const fs::path stray = repo_ / "notes.md";
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "quit");
    const fs::path daemon = home() / "daemon";
    const fs::path fixing = home() / "fixing";
    agents(kNullCheck, daemon_fixer(daemon, "echo 'Notes.' > " + stray.string() + "\ntouch " +
                                                fixing.string() + "\nexec sleep 300\n"));
    Instance other;
    other.start(id_);
    ASSERT_TRUE(wait_for_file(fixing));
    const pid_t pid = pid_in(daemon);
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(state()["running"], true);

    other.end(sig);
    EXPECT_TRUE(wait_until([&] { return !running(pid); })) << "the daemon outlived the instance";
    // A killed instance's run is ended here, as this page follows it; one that quit ended its
    // own, cancelled.
    ASSERT_TRUE(wait_until([&] {
      auto s = tolva_core::converge::get_converge(SessionManager(), id_);
      return s && s->ledger.exit && !s->in_flight;
    }));
    auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
    EXPECT_EQ(stored->ledger.exit->label, sig == SIGKILL ? "interrupted" : "cancelled");
    ASSERT_EQ(stored->ledger.rows.size(), 1u);
    const tolva_core::converge::LedgerRow& cut = stored->ledger.rows[0];
    EXPECT_EQ(cut.round, 1u);
    EXPECT_EQ(cut.found.compact(), "0/1/0/0");
    EXPECT_GT(cut.added_lines, 0u);
    EXPECT_EQ(cut.verify, tolva_core::converge::VerifyStatus::Skipped);
    bool asked = false;
    for (const auto& item : stored->queue.items) asked = asked || item.file == stray.string();
    EXPECT_TRUE(asked) << "no question about " << stray;
    // The other instance may still be on its way out, holding the run's lock, once its end is
    // stored: the page reads the run as ended when the lock is let go.
    EXPECT_TRUE(wait_until([&] { return state()["running"] == false; }));

    tolva_core::converge::end_converge(SessionManager(), id_);
    fs::remove(stray);
    fs::remove(worktree / "package.json");
    fs::remove(daemon);
    fs::remove(fixing);
    write_file(worktree / "calc.py", kFaulty);
  }
}

// tolva.toml names the checks a run is judged by: a pass that rewrites them to pass trips the
// run, and what the page reads says which file it was.
TEST_F(ConvergeRunTest, AFixerThatRewritesTheVerifyCommandsTripsTheRun) {
  enable(3);
  fs::path worktree = faulty_worktree();
  agents(kNullCheck,
         "cat >/dev/null\nprintf '[verify]\\ntest = [\"true\"]\\n' > tolva.toml\n"
         "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"fixed\"}'\n");
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->name, "converge:done") << end->payload;
  EXPECT_EQ(end->json()["exit_label"], "tripped") << end->payload;
  EXPECT_EQ(end->json()["exit_is_clean"], false);
  EXPECT_EQ(base::testing::read_file(worktree / "tolva.toml"), "[verify]\ntest = [\"true\"]\n");
  json dto = state();
  EXPECT_EQ(dto["exit_label"], "tripped");
  std::string why = dto["exit_description"];
  EXPECT_TRUE(
      why.starts_with("Tripped \u2014 This round changed the configuration its own checks "
                      "are judged by: modified tolva.toml."))
      << why;
  ASSERT_EQ(dto["rows"].size(), 1u);
  EXPECT_EQ(dto["rows"][0]["verify"], "skipped");
}

// The session store on a small tmpfs that fills up: before the run starts, or during round 1's
// fix pass. Either way the run ends at once with the store's error, and the page hears of no
// round or start that was not stored.
TEST_F(ConvergeRunTest, AStartTheStoreCannotKeepEndsTheRunAtOnce) { store_fills_up(true); }
TEST_F(ConvergeRunTest, ARoundTheStoreCannotKeepEndsTheRunAtOnce) { store_fills_up(false); }

TEST_F(ConvergeRunTest, AnInvalidVerifyConfigurationIsReportedAndDiscoveryTakesOver) {
  enable(1);
  testing::Answer a = call_for("ensure_session_workdir", id_);
  ASSERT_TRUE(a.ok) << a.text;
  fs::path worktree = json::parse(a.text).get<std::string>();
  write_file(worktree / "tolva.toml", "[verify]\nunknown = 1\n");
  fake_agent(review_scenario(json::array()));
  EXPECT_EQ(call_for("start_converge", id_), ok("null"));
  auto end = wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->name, "converge:done") << end->payload;
  auto config = events_.named("converge:repo-config");
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].json()["session_id"], id_);
  EXPECT_TRUE(config[0].json()["message"].get<std::string>().starts_with("tolva.toml is not valid"))
      << config[0].payload;
}

}  // namespace
}  // namespace tolva_desktop::commands
