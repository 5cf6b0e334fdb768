// Review calls against the fake agent CLI.
#include "tolva-core/src/review/backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/tools/served.hpp"

namespace tolva_core::review {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using nlohmann::json;
using tembrik::testing::FakeCli;
using tools::cockpit_for_runs;

class ReviewBackendTest : public base::testing::HomeTest {
 protected:
  // Each variable of the fake is set through a ScopedEnv kept in env_, so it outlasts this call
  // and holds while the test runs the CLI. A second call would replace the fake, ending the life
  // of the one returned before, and add its variables to those already there.
  FakeCli& use(const json& scenario) {
    fake_.emplace(home() / "fake", scenario);
    for (const auto& [k, v] : fake_->env()) {
      env_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    }
    return *fake_;
  }

  // Allows Bash and bypasses permissions on purpose: a review has to override both, so either one
  // showing up in the CLI's arguments means the read-only settings were not applied. The model is
  // a made-up name, to tell it from the default.
  static config::Config with_fake() {
    config::Config config;
    config::ClaudeCodeConfig claude_code;
    claude_code.cli_path = tembrik::testing::fake_claude_path().string();
    claude_code.model = "claude-sonnet-test";
    claude_code.allowed_tools = {"Bash"};
    claude_code.permission_mode = "bypassPermissions";
    config.claude_code = claude_code;
    return config;
  }

  static pelrin_core::prompt::ReviewContext context() {
    return {.meta = {.repo = "feature"}, .diff = "diff --git a/x b/x\n", .rules = "Rules."};
  }

  // Declared before env_, so it is destroyed after the variables that were taken from it.
  std::optional<FakeCli> fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The value after the first occurrence of the flag. The bound i + 1 < size keeps an empty list
// from wrapping around and a flag in last place from reading past the end; both give "<absent>",
// which then shows up in the failed comparison.
std::string arg_after(const json& argv, const std::string& flag) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "<absent>";
}

// Only builds the backend and makes no call, so it needs neither the fake CLI nor a real /repo.
TEST(ReadOnlySettingsTest, DefaultsWhenTheConfigurationHasNone) {
  TolvaReviewBackend backend =
      TolvaReviewBackend::from_config(config::Config{}, "/repo", cockpit_for_runs());
  config::ClaudeCodeConfig expected;
  expected.allowed_tools = {"Read", "Grep", "Glob"};
  expected.disallowed_tools = {"Write",     "Edit",       "MultiEdit", "NotebookEdit",
                               "Bash",      "BashOutput", "KillShell", "Task",
                               "TodoWrite", "WebFetch",   "WebSearch"};
  expected.permission_mode = "default";
  // Compares the whole struct, so it also shows that the fields not set above keep their defaults.
  EXPECT_EQ(backend.claude_code(), expected);
  EXPECT_EQ(backend.model_name(), "claude-opus-4-8");
  EXPECT_EQ(backend.working_dir(), fs::path("/repo"));
  EXPECT_EQ(backend.effort()->snapshot(), pelrin_core::backend::ReviewEffort{});
}

TEST_F(ReviewBackendTest, ReviewRunsTheCliReadOnlyInTheWorkingDirectory) {
  const std::string review =
      R"({"summary":"Fine.","recommendation":"APPROVE","findings":[)"
      R"({"severity":"LOW","file":"x","line":1,"body":"nit","confidence":60}]})";
  // The answer is JSON after a line of prose, so the review has to be found inside the text. The 4
  // turns and the cost of 0.5 come back in the effort counters below.
  FakeCli& fake =
      use({{"steps",
            {{{"wait_user", true}},
             {{"print", tembrik::testing::result_message("Review:\n" + review,
                                                         {.num_turns = 4, .cost_usd = 0.5})}}}}});
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  // A review is read-only: the repository's own hooks never run in it.
  tembrik::testing::write_repository_hooks(repo, home() / "hook-ran");
  TolvaReviewBackend backend =
      TolvaReviewBackend::from_config(with_fake(), repo, cockpit_for_runs());
  pelrin_core::backend::ReviewResult r = backend.review(context());
  EXPECT_FALSE(fs::exists(home() / "hook-ran"));
  EXPECT_EQ(r.review.summary, "Fine.");
  ASSERT_EQ(r.review.findings.size(), 1u);
  EXPECT_EQ(r.model, "claude-sonnet-test");

  json call = fake.invocation();
  ASSERT_FALSE(call.is_null());
  // The repository path is made canonical because a process sees its working directory with
  // symbolic links resolved.
  EXPECT_EQ(call["cwd"], fs::canonical(repo).string());
  const json& argv = call["argv"];
  EXPECT_EQ(arg_after(argv, "--permission-mode"), "default");
  // Only the start is compared: the served tools follow the three built-in ones, and their names
  // are not fixed here.
  EXPECT_TRUE(arg_after(argv, "--allowedTools").starts_with("Read,Grep,Glob,mcp__tolva-cockpit__"))
      << argv;
  EXPECT_EQ(arg_after(argv, "--disallowedTools"),
            "Write,Edit,MultiEdit,NotebookEdit,Bash,BashOutput,KillShell,Task,TodoWrite,WebFetch,"
            "WebSearch");
  // The limit travels in the task, which run copies into the request; with_fake does not set it.
  EXPECT_EQ(arg_after(argv, "--max-turns"), "12");
  EXPECT_EQ(arg_after(argv, "--setting-sources"), "user");
  EXPECT_EQ(arg_after(argv, "--model"), "claude-sonnet-test");
  pelrin_core::backend::ReviewEffort effort = backend.effort()->snapshot();
  EXPECT_EQ(effort.agent_runs, 1u);
  EXPECT_EQ(effort.agent_turns, 4u);
  // 0.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(effort.cost_usd, 0.5);
}

// A CLI that exits before its result message did not finish the review: its partial text is not
// an answer, and the run is not counted.
TEST_F(ReviewBackendTest, ACliEndingWithoutAResultFailsTheCall) {
  // The text stops in the middle of the JSON and the process still exits with 0, so the failure
  // has to come from the missing result message and not from the exit code.
  use({{"steps",
        {{{"wait_user", true}},
         {{"print",
           {{"type", "assistant"},
            {"session_id", "fake-session"},
            {"message",
             {{"model", "fake"},
              {"content", {{{"type", "text"}, {"text", R"({"summary":"half)"}}}}}}}}},
         {{"exit", 0}}}}});
  TolvaReviewBackend backend =
      TolvaReviewBackend::from_config(with_fake(), home(), cockpit_for_runs());
  try {
    backend.complete("system", "user");
    // FAIL records the failure and returns from the test, so the handler below does not catch it.
    FAIL() << "the call succeeded";
  } catch (const base::Error& e) {
    // The outermost text is the context put around the error that run throws; what() joins the two
    // with a colon.
    EXPECT_EQ(e.outermost(), "Claude Code review failed");
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Claude Code review failed: the agent CLI ended without a result"))
        << e.what();
  }
  EXPECT_EQ(backend.effort()->snapshot().agent_runs, 0u);
}

}  // namespace
}  // namespace tolva_core::review
