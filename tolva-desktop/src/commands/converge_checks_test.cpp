// A converge run on a real repository whose check does not pass, in each way a check can end:
// the stored round and the page's record name the check, why it did not pass and its last lines;
// a check whose program is missing ends the run as not run, charged to nothing. And a fix pass
// that writes a file git ignores has it in its row and queues the question.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "tolva-core/src/converge/store.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/commands/testing/converge_harness.hpp"
#include "tolva-desktop/src/commands/testing/null_check.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::git;
using base::testing::write_file;
using nlohmann::json;
using tolva_core::converge::CheckEnd;
using tolva_core::converge::CheckRecord;
using tolva_core::session::SessionManager;

class ConvergeChecksTest : public testing::ConvergeCommandsTest {
 protected:
  // The repository with `check` as its one check, and converge mode on with one round, checks
  // timed out after two seconds and `claude -p` as the fixer, running `fixer.sh`.
  fs::path prepare(const std::string& check, const std::string& ignore = "") {
    write_file(repo_ / ".gitignore", ignore);
    write_file(repo_ / "tolva.toml", "[verify]\ntest = [\"sh check.sh\"]\n");
    write_file(repo_ / "check.sh", check);
    write_file(repo_ / "calc.py", "def total(values):\n    return sum(values)\n");
    git(repo_, {"add", "."});
    git(repo_, {"commit", "-q", "-m", "check"});
    EXPECT_TRUE(call("set_converge_enabled",
                     {{"sessionId", id_}, {"enabled", true}, {"maxRounds", 1}, {"headless", true}})
                    .ok);
    auto config = tolva_core::converge::get_converge(SessionManager(), id_)->config;
    config.verify_timeout_secs = 2;
    tolva_core::converge::set_converge_config(SessionManager(), id_, config);
    testing::Answer made = call_for("ensure_session_workdir", id_);
    EXPECT_TRUE(made.ok) << made.text;
    fs::path review = home() / "review.json";
    write_file(review, review_scenario(testing::kNullCheck).dump());
    agent_script("for a; do [ \"$a\" = -p ] && exec sh " + (home() / "fixer.sh").string() +
                 "; done\nFAKE_CLAUDE_SCENARIO=" + review.string() + " exec " +
                 tembrik::testing::fake_claude_path().string() + " \"$@\"");
    return json::parse(made.text).get<std::string>();
  }

  // Starts the run and waits for its end; the converge state the page then reads.
  json run() {
    EXPECT_EQ(call_for("start_converge", id_), testing::ok("null"));
    const std::string id = id_;
    auto done = [&](const std::vector<tolva_desktop::testing::RecordedEvent>& all) {
      for (const auto& e : all) {
        if ((e.name == "converge:done" || e.name == "stream:error") &&
            e.json()["session_id"] == id) {
          EXPECT_EQ(e.name, "converge:done") << e.payload;
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(events_.wait_until(done, std::chrono::seconds(120)));
    // The final event goes out just before the run leaves the runs map.
    json state = json::parse(call_for("get_converge_state", id).text);
    for (int i = 0; i < 600 && state["running"] == true; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state = json::parse(call_for("get_converge_state", id).text);
    }
    EXPECT_EQ(state["running"], false);
    return state;
  }
};

TEST_F(ConvergeChecksTest, EachWayACheckDoesNotPassIsNamedInTheRowAndThePagesRecord) {
  struct Case {
    std::string what;
    std::string check;
    CheckRecord stored;  // its command is "sh check.sh"
    json page;           // the page's record of the check, without its command
  };
  const std::vector<Case> cases = {
      {"fails with output",
       "echo 'lint: 1 problem'\necho 'src/a.js:1 no-undef' >&2\nexit 1\n",
       {.exit_code = 1, .output = "lint: 1 problem\nsrc/a.js:1 no-undef"},
       {{"end", "failed"},
        {"exit_code", 1},
        {"signal", nullptr},
        {"program", nullptr},
        {"output", "lint: 1 problem\nsrc/a.js:1 no-undef"}}},
      {"times out",
       "echo starting\nsleep 30\n",
       {.end = CheckEnd::TimedOut, .output = "starting"},
       {{"end", "timed_out"},
        {"exit_code", nullptr},
        {"signal", nullptr},
        {"program", nullptr},
        {"output", "starting"}}},
      {"killed by a signal",
       "echo dying\nkill -9 $$\n",
       {.signal = 9, .output = "dying"},
       {{"end", "failed"},
        {"exit_code", nullptr},
        {"signal", "SIGKILL"},
        {"program", nullptr},
        {"output", "dying"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (i > 0) {  // a repository and a session of its own
      repo_ =
          fs::canonical(base::testing::make_git_repo(home() / "src" / ("app" + std::to_string(i))));
      id_ = SessionManager().create_session(std::string("work")).id;
      SessionManager().set_project_root(id_, repo_);
    }
    prepare(c.check);
    json state = run();

    auto stored = tolva_core::converge::get_converge(SessionManager(), id_);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->ledger.rows.size(), 1u);
    CheckRecord expected = c.stored;
    expected.command = "sh check.sh";
    EXPECT_EQ(stored->ledger.rows[0].checks, std::vector<CheckRecord>{expected});

    ASSERT_EQ(state["rows"].size(), 1u) << state;
    json page = c.page;
    page["command"] = "sh check.sh";
    EXPECT_EQ(state["rows"][0]["checks"], json::array({page})) << state;
    EXPECT_NE(state["exit_label"], "checks-not-run");
  }
}

TEST_F(ConvergeChecksTest, ACheckWhoseProgramIsMissingEndsTheRunAsNotRun) {
  prepare("tolva-no-such-linter .\n");
  json state = run();
  EXPECT_EQ(state["rows"], json::array()) << state;
  EXPECT_EQ(state["exit_label"], "checks-not-run");
  EXPECT_EQ(state["exit_is_clean"], false);
  EXPECT_NE(state["exit_description"].get<std::string>().find("`tolva-no-such-linter`"),
            std::string::npos)
      << state;
  ASSERT_EQ(state["exit_checks"].size(), 1u) << state;
  EXPECT_EQ(state["exit_checks"][0]["end"], "not_run");
  EXPECT_EQ(state["exit_checks"][0]["exit_code"], 127);
  EXPECT_EQ(state["exit_checks"][0]["program"], "tolva-no-such-linter");
  EXPECT_EQ(state["exit_checks"][0]["output"], "check.sh: 1: tolva-no-such-linter: not found");
  EXPECT_EQ(tolva_core::converge::get_converge(SessionManager(), id_)->ledger.exit->checks.size(),
            1u);
  EXPECT_TRUE(state["queue"].empty());  // nothing was reviewed
}

TEST_F(ConvergeChecksTest, AnIgnoredFileTheFixerWritesIsInItsRowAndQueuesTheQuestion) {
  const fs::path worktree = prepare(
      "if grep -q '# fault' calc.py; then echo 'FAILED calc.py: total breaks'; exit 1; fi\n",
      ".env\nnode_modules/\n");
  write_file(worktree / "calc.py", "def total(values):\n    return sum(values)  # fault\n");
  git(worktree, {"commit", "-qam", "fault"});
  // It mends the fault, and writes an ignored `.env` (which could make the checks skip
  // themselves) and a folder git ignores whole.
  write_file(home() / "fixer.sh",
             "cat >/dev/null\nsed -i 's/# fault/# mended/' calc.py\necho SKIP_TESTS=1 > .env\n"
             "mkdir -p node_modules/x && echo x > node_modules/x/index.js\n"
             "echo '{\"type\":\"result\",\"is_error\":false,\"result\":\"fixed\"}'\n");
  json state = run();
  ASSERT_EQ(state["rows"].size(), 1u) << state;
  EXPECT_EQ(state["rows"][0]["fixed"], 1);
  EXPECT_EQ(state["rows"][0]["ignored_files"], json::array({".env"})) << state;
  EXPECT_EQ(
      tolva_core::converge::get_converge(SessionManager(), id_)->ledger.rows[0].ignored_written,
      std::vector<std::string>{".env"});
  EXPECT_EQ(state["exit_is_clean"], false);
  ASSERT_EQ(state["queue"].size(), 1u) << state;
  EXPECT_EQ(state["queue"][0]["file"], ".env");
  std::string question = state["queue"][0]["question"];
  EXPECT_NE(question.find(".env"), std::string::npos) << question;
  EXPECT_EQ(question.find("node_modules"), std::string::npos) << question;
}

}  // namespace
}  // namespace tolva_desktop::commands
