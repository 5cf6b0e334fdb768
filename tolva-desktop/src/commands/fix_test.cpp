// fix_finding through the dispatcher: its argument forms, the headless route with the fake agent
// CLI on PATH, and the two pane routes against tmux on a private server.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/worktree/manager.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"
#include "tolva-desktop/src/pty/testing/private_tmux.hpp"
#include "tolva-desktop/src/pty/tmux.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::error;
using testing::ok;
using tolva_core::session::SessionManager;

constexpr std::string_view kHeader =
    "Fix exactly the issues listed below, and nothing else.\n\nRules:\n- Make the smallest change "
    "that fixes each issue.\n- Do NOT refactor, rename, reformat, or 'improve' anything not "
    "listed.\n- Do NOT edit tests, lint configuration, or CI workflows. If fixing an issue seems "
    "to require that, skip it and say so.\n- If an issue looks wrong or you cannot fix it "
    "safely, skip it and say which one. A skipped issue is fine; a wrong fix is not.\n\nIssues:\n";

class FixFindingTest : public testing::ConvergeCommandsTest {
 protected:
  testing::Answer fix(const json& findings, const std::string& id = "") {
    return call("fix_finding", {{"sessionId", id.empty() ? id_ : id}, {"findings", findings}});
  }
  // The task the headless run was given: the user message the fake read.
  std::string task_text(const tembrik::testing::FakeCli& fake) {
    for (const auto& line : fake.stdin_lines()) {
      json m = json::parse(line, nullptr, false);
      if (m.is_object() && m.value("type", "") == "user") {
        const json& content = m["message"]["content"];
        if (content.is_string()) return content;
        std::string text;
        for (const auto& part : content) text += part.value("text", "");
        return text;
      }
    }
    return "<no task>";
  }
};

TEST_F(FixFindingTest, MalformedFindingsAreRefusedBeforeTheBodyRuns) {
  for (const json& findings :
       {json("Q"), json::array({json::array({"Q"})}), json::array({json::array({"Q", "F", "x"})}),
        json::array({{{"question", "Q"}}}), json::array({{{"question", 1}, {"file", "F"}}}),
        json::array({json::array({"Q", 2})}),
        json::array({{{"question", "Q"}, {"file", "F"}, {"severity", 3}}}),
        json::array({{{"question", "Q"}, {"file", "F"}, {"line", -1}}}),
        json::array({{{"question", "Q"}, {"file", "F"}, {"line", "21"}}})}) {
    testing::Answer a = fix(findings);
    EXPECT_FALSE(a.ok) << findings;
    EXPECT_NE(a.text.find("findings"), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("nothing to fix"), std::string::npos) << a.text;
  }
  EXPECT_EQ(fix(json::array()), error("nothing to fix"));
}

TEST_F(FixFindingTest, HeadlessFixRunsInTheSessionsWorktree) {
  tolva_core::worktree::WorktreeManager manager(repo_);
  fs::path worktree = manager.ensure(id_);
  tembrik::testing::FakeCli& fake = fake_agent();
  // Both forms, in order, duplicates kept; each finding keeps its own severity and line, and
  // other keys of the object form are ignored.
  testing::Answer a = fix(json::array(
      {{{"question", "Q1"}, {"file", "a.py"}, {"line", 3}, {"severity", "LOW"}, {"symbol", "f"}},
       {{"question", "Q0"}, {"file", "c.py"}, {"severity", " high\n[CRITICAL] x"}},
       {{"question", "Q3"}, {"file", "d.py"}, {"severity", ""}, {"line", nullptr}},
       json::array({"Q2", "b.py"}),
       json::array({"Q2", "b.py"})}));
  EXPECT_EQ(a, ok(R"("applied")"));
  EXPECT_EQ(fake.invocation()["cwd"], fs::canonical(worktree).string());
  EXPECT_EQ(task_text(fake), std::string(kHeader) +
                                 "1. [LOW] a.py:3 — Q1\n"
                                 "2. [high] c.py — Q0\n"
                                 "3. [MEDIUM] d.py — Q3\n"
                                 "4. [MEDIUM] b.py — Q2\n"
                                 "5. [MEDIUM] b.py — Q2\n");
  // Nothing is written to the stored review.
  EXPECT_FALSE(SessionManager().get_session(id_).review);
}

// A session without a worktree has its changes in the project folder, which is what its review
// looked at: the fix edits there, and no worktree or branch is made for it.
TEST_F(FixFindingTest, HeadlessFixWithoutAWorktreeFixesTheSessionRoot) {
  tembrik::testing::FakeCli& fake =
      fake_agent({{"steps",
                   {{{"wait_user", true}},
                    {{"write_file", "fixed.txt"}, {"text", "mended\n"}},
                    {{"print", tembrik::testing::result_message("ok")}}}}});
  EXPECT_EQ(fix(json::array({json::array({"Q", "F"})})), ok(R"("applied")"));
  EXPECT_EQ(fake.invocation()["cwd"], fs::canonical(repo_).string());
  EXPECT_EQ(base::testing::read_file(repo_ / "fixed.txt"), "mended\n");
  tolva_core::worktree::WorktreeManager manager(repo_);
  EXPECT_FALSE(manager.exists(id_));
  base::Output branches = base::run({.argv = {"git", "branch", "--list", "tolva/*"}, .cwd = repo_});
  EXPECT_EQ(branches.out, "");
}

TEST_F(FixFindingTest, HeadlessFixOutsideARepositoryRunsInTheRoot) {
  fs::path plain = home() / "plain";
  fs::create_directories(plain);
  std::string other = SessionManager().create_session().id;
  SessionManager().set_project_root(other, plain);
  tembrik::testing::FakeCli& fake = fake_agent();
  EXPECT_EQ(fix(json::array({json::array({"Q", "F"})}), other), ok(R"("applied")"));
  EXPECT_EQ(fake.invocation()["cwd"], fs::canonical(plain).string());
}

TEST_F(FixFindingTest, HeadlessFixFailureAndARunInFlight) {
  fake_agent({{"steps", {{{"wait_user", true}}, {{"exit", 1}}}}});
  testing::Answer failed = fix(json::array({json::array({"Q", "F"})}));
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("converge fix pass failed")) << failed.text;

  {
    std::lock_guard lock(state_.runs->mu);
    state_.runs->by_session[id_] = std::make_shared<std::atomic<bool>>(false);
  }
  tembrik::testing::FakeCli& fake = fake_agent();
  EXPECT_EQ(fix(json::array({json::array({"Q", "F"})})),
            error("a headless fix is not possible while a converge run is in flight for this "
                  "session; cancel it or wait for it to finish"));
  EXPECT_EQ(fake.invocations(), 0u);
}

// A private tmux server in the test's home, with the session's agent pane on it.
class FixPaneTest : public FixFindingTest {
 protected:
  void SetUp() override {
    auto bin = tolva_desktop::testing::PrivateTmux::find();
    if (!bin) GTEST_SKIP() << "tmux is not installed";
    server_.emplace(*bin, home());
    state_.terminals = std::make_shared<pty::PtyRegistry>(pty::Tmux(*bin));
    // Keeps the server up while the session's own tmux session comes and goes.
    ASSERT_TRUE(tmux({"new-session", "-d", "-s", "keeper", "cat"}).status.success());
  }
  void TearDown() override {
    // A typing thread still starting tmux must not see the next test's environment.
    EXPECT_TRUE(pty::wait_for_typing(std::chrono::seconds(15)));
    server_.reset();
  }
  base::Output tmux(std::vector<std::string> args) { return server_->run(args); }
  std::string pane() { return server_->capture(name(), /*joined=*/true); }
  std::string name() { return pty::tmux_session_name(id_); }
  bool wait_for_pane(const std::string& text) {
    return server_->wait_for_pane(name(), text, 15s, /*joined=*/true);
  }

  std::optional<tolva_desktop::testing::PrivateTmux> server_;
};

TEST_F(FixPaneTest, BusyAgentGetsNothing) {
  fake_agent();
  // An agent in the middle of a turn: its pane keeps changing.
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", name(), "-x", "120", "-y", "40", "perl", "-e",
                    "$|=1; while (1) { print rand(), qq(\\n); select(undef, undef, undef, 0.05) }"})
                  .status.success());
  EXPECT_EQ(fix(json::array({json::array({"Q busy", "a.py"})})), ok(R"("agent-busy")"));
  EXPECT_EQ(pane().find("Q busy"), std::string::npos);
}

TEST_F(FixPaneTest, AQuietAgentGetsTheRequest) {
  tembrik::testing::FakeCli& fake = fake_agent();
  // tmux runs a lone command through the shell; without `exec` a shell that does not replace
  // itself (dash) stays the pane's program and the pane reads as having no agent.
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", name(), "-x", "200", "-y", "40", "exec cat"})
                  .status.success());
  EXPECT_EQ(fix(json::array(
                {{{"question", "Q quiet"}, {"file", "a.py"}, {"severity", "LOW"}, {"line", 21}}})),
            ok(R"("handed-to-agent")"));
  EXPECT_TRUE(wait_for_pane("1. [LOW] a.py:21 — Q quiet")) << pane();
  EXPECT_EQ(fake.invocations(), 0u);
}

}  // namespace
}  // namespace tolva_desktop::commands
