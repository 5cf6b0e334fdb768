// The fixers against the fake agent CLI and real child processes, and their texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/agent/claude_backend.hpp"
#include "tolva-core/src/converge/adapters.hpp"
#include "tolva-core/src/shell/login.hpp"

namespace tolva_core::converge {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using nlohmann::json;
using tembrik::testing::FakeCli;

const std::vector<Finding> kTwo{
    Finding{42, "HIGH", "src/lib.rs", "x can be null. Fix: guard it."},
    Finding{std::nullopt, "low", "README.md", "Typo in the title."},
};

TEST(FixPromptTest, HeaderThenOneNumberedLinePerFinding) {
  const std::string header =
      "Fix exactly the issues listed below, and nothing else.\n"
      "\n"
      "Rules:\n"
      "- Make the smallest change that fixes each issue.\n"
      "- Do NOT refactor, rename, reformat, or 'improve' anything not listed.\n"
      "- Do NOT edit tests, lint configuration, or CI workflows. If fixing an issue seems to "
      "require that, skip it and say so.\n"
      "- If an issue looks wrong or you cannot fix it safely, skip it and say which one. A "
      "skipped issue is fine; a wrong fix is not.\n"
      "\n"
      "Issues:\n";
  EXPECT_EQ(fix_prompt({}), header);
  EXPECT_EQ(fix_prompt(kTwo), header +
                                  "1. [HIGH] src/lib.rs:42 \u2014 x can be null. Fix: guard it.\n"
                                  "2. [low] README.md \u2014 Typo in the title.\n");
}

TEST(FixPromptTest, SystemPromptNamesTheWorktreeTwice) {
  std::string text = fix_system_prompt("/work/tree");
  EXPECT_TRUE(
      text.starts_with("Tolva AI coding assistant. Working directory: /work/tree\n\n"
                       "Use Bash tool with shell commands.\n"
                       "IMPORTANT: When using git tool, always pass working_dir "
                       "parameter: git({\"command\": \"status\", \"working_dir\": "
                       "\"/work/tree\"})\n"))
      << text;
  EXPECT_NE(text.find("- \"list files\" / \"what files\" \u2192 Glob or Bash: 'ls -lah'\n"),
            std::string::npos);
  EXPECT_NE(text.find("Read what it finds before answering \u2014 never describe code you have "
                      "not opened.\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\nAlways use tools first. Use real output only.")) << text;
  EXPECT_EQ(text.find("{cwd}"), std::string::npos);
}

TEST(CliReportTest, ReadsCostErrorAndResultLeniently) {
  struct Case {
    std::string text;
    CliReport report;
  };
  std::vector<Case> cases{
      {R"({"total_cost_usd": 0.12, "is_error": false, "result": "done"})", {0.12, false, "done"}},
      {"  \n{\"cost_usd\": 0.05}\n", {0.05, false, std::nullopt}},
      {R"({"total_cost_usd": null, "cost_usd": 0.05})", {std::nullopt, false, std::nullopt}},
      {R"({"total_cost_usd": 2, "is_error": "yes", "result": 7})", {2.0, false, std::nullopt}},
      {R"({"is_error": true, "result": "boom"})", {std::nullopt, true, "boom"}},
      {"not json", {}},
      {R"({"a":1} {"b":2})", {}},
      {R"([{"total_cost_usd": 1}])", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cli_report(c.text), c.report) << c.text;
}

class FixerTest : public base::testing::HomeTest {
 protected:
  void SetUp() override { worktree_ = base::testing::make_git_repo(home() / "tree"); }

  FakeCli& use(const json& scenario) {
    fake_.emplace(home() / "fake", scenario);
    env_.clear();
    for (const auto& [k, v] : fake_->env()) {
      env_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    }
    return *fake_;
  }

  // The fake as a headless agent CLI that reads the prompt and reports a pass done.
  FakeCli& use_headless_success() {
    json report = {{"print", {{"total_cost_usd", 0.01}, {"is_error", false}, {"result", "done"}}}};
    return use(
        {{"initialize", false}, {"steps", {{{"read_stdin", true}}, report}}, {"then", "exit"}});
  }

  static CliFixer fake_cli_fixer() {
    return CliFixer(tembrik::testing::fake_claude_path().string(),
                    CliFixer::claude_code().arguments());
  }

  static config::Config fake_config() {
    config::Config config;
    config::ClaudeCodeConfig claude_code;
    claude_code.cli_path = tembrik::testing::fake_claude_path().string();
    config.claude_code = claude_code;
    return config;
  }

  // The error text apply throws, or "" when it succeeded.
  template <class F>
  static std::string failure_of(F&& apply) {
    try {
      apply();
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  }

  // How a pass over kTwo that never ends on its own stopped: its error text, and why.
  struct Stopped {
    std::string error;
    std::optional<FixPassStopped::Why> why;
  };
  // Runs that pass to its time-out or, with `cancel`, until its cancel flag is set 300 ms in.
  Stopped stop_hung_pass(Fixer& fixer, bool cancel) {
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    fixer.stop_on(flag);
    std::thread setter;
    if (cancel) {
      setter = std::thread([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
      });
    }
    Stopped stopped;
    stopped.error = failure_of([&] {
      try {
        fixer.apply(worktree_, kTwo);
      } catch (const FixPassStopped& e) {
        stopped.why = e.why();
        throw;
      }
    });
    if (setter.joinable()) setter.join();
    return stopped;
  }

  fs::path worktree_;
  std::optional<FakeCli> fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(FixerTest, HeadlessDefaults) {
  CliFixer fixer = CliFixer::claude_code();
  EXPECT_EQ(fixer.program(), "claude");
  EXPECT_EQ(fixer.arguments(),
            (std::vector<std::string>{"-p", "--output-format", "json", "--permission-mode",
                                      "acceptEdits", "--setting-sources", "user"}));
  EXPECT_EQ(fixer.timeout(), std::chrono::seconds(600));
  EXPECT_FALSE(fixer.profile());
  EXPECT_FALSE(fixer.spent_usd());
  EXPECT_EQ(std::move(fixer).as_profile("work").profile(), "work");
  EXPECT_EQ(AgentFixer(config::Config{}, {}).timeout(), std::chrono::seconds(600));
}

TEST_F(FixerTest, EmptyFindingsStartNothing) {
  CliFixer cli("/nonexistent/claude", {});
  cli.apply(worktree_, {});
  AgentFixer agent(config::Config{}, {});
  agent.apply(worktree_, {});
  NoopFixer noop;
  noop.apply(worktree_, kTwo);
  EXPECT_FALSE(cli.spent_usd());
  EXPECT_FALSE(agent.spent_usd());
  EXPECT_FALSE(noop.spent_usd());
}

TEST_F(FixerTest, HeadlessPassPipesThePromptAndSetsItsEnvironment) {
  base::testing::write_file(home() / ".claude-work" / "settings.json", "{}");
  FakeCli& fake =
      use({{"initialize", false},
           {"steps",
            {{{"read_stdin", true}},
             {{"write_file", "fixed.txt"}, {"text", "mended\n"}},
             {{"print", {{"total_cost_usd", 0.12}, {"is_error", false}, {"result", "done"}}}}}},
           {"then", "exit"}});
  CliFixer fixer = fake_cli_fixer().as_profile("work");
  fixer.apply(worktree_, kTwo);
  EXPECT_EQ(fixer.spent_usd(), 0.12);
  EXPECT_EQ(base::testing::read_file(worktree_ / "fixed.txt"), "mended\n");
  json call = fake.invocation();
  EXPECT_EQ(call["argv"], json({"-p", "--output-format", "json", "--permission-mode", "acceptEdits",
                                "--setting-sources", "user"}));
  EXPECT_EQ(call["cwd"], fs::canonical(worktree_).string());
  EXPECT_EQ(call["env"]["CI"], "1");
  EXPECT_EQ(call["env"]["NO_COLOR"], "1");
  EXPECT_EQ(call["env"]["CLAUDE_CONFIG_DIR"], (home() / ".claude-work").string());
  std::string piped;
  for (const std::string& line : fake.stdin_lines()) piped += line + "\n";
  EXPECT_EQ(piped, fix_prompt(kTwo));
}

TEST_F(FixerTest, HeadlessPassOutcomes) {
  std::string long_err(500, 'e');
  struct Case {
    json steps;
    int exit_code;
    std::string error;  // after "`<program>` failed: "; empty for success
    std::optional<double> spent;
  };
  std::vector<Case> cases{
      {{{{"print", {{"total_cost_usd", 0.12}, {"is_error", true}, {"result", "done"}}}}},
       0,
       "done",
       0.12},
      {{{{"print_raw", "oops"}}, {{"stderr", "  " + long_err + "  "}}},
       1,
       long_err.substr(0, 400),
       std::nullopt},
      {{{{"print", {{"result", "half"}}}}}, 2, "half", std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    json steps = json::array({{{"read_stdin", true}}});
    for (const auto& step : cases[i].steps) steps.push_back(step);
    use({{"initialize", false},
         {"steps", steps},
         {"then", "exit"},
         {"exit_code", cases[i].exit_code}});
    CliFixer fixer = fake_cli_fixer();
    std::string error = failure_of([&] { fixer.apply(worktree_, kTwo); });
    EXPECT_EQ(error, "`" + fixer.program() + "` failed: " + cases[i].error) << i;
    EXPECT_EQ(fixer.spent_usd(), cases[i].spent) << i;
  }
  // A profile that names nothing adds no configuration folder.
  FakeCli& fake = use(
      {{"initialize", false}, {"steps", json::array({{{"read_stdin", true}}})}, {"then", "exit"}});
  fake_cli_fixer().as_profile("nobody").apply(worktree_, kTwo);
  EXPECT_FALSE(fake.invocation()["env"].contains("CLAUDE_CONFIG_DIR"));
}

TEST_F(FixerTest, HeadlessProgramThatCannotStart) {
  CliFixer fixer("/nonexistent/claude", {});
  try {
    fixer.apply(worktree_, kTwo);
    FAIL() << "started";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "could not start `/nonexistent/claude`");
    EXPECT_GE(e.chain().size(), 2u);
  }
}

bool gone(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// With the agent CLI only on the login shell's PATH, the headless fixer finds it there, as the
// reviewer and the agent fixer do; a configured path comes first.
TEST_F(FixerTest, HeadlessFixerFindsTheAgentCliAsEveryRunDoes) {
  fs::path bin = home() / "login-bin";
  fs::create_directories(bin);
  fs::create_symlink(tembrik::testing::fake_claude_path(), bin / "claude");
  base::testing::write_file(home() / ".profile", "PATH=\"$HOME/login-bin:$PATH\"\n");
  ScopedEnv shell("SHELL", "/bin/sh");
  shell::forget_claude_cli_path();
  FakeCli& fake = use_headless_success();
  CliFixer fixer = CliFixer::claude_code();
  EXPECT_EQ(failure_of([&] { fixer.apply(worktree_, kTwo); }), "");
  EXPECT_EQ(fake.invocations(), 1u);

  // A configured path that does not exist is used as it is, and fails as "claude".
  config::ClaudeCodeConfig settings;
  settings.cli_path = (home() / "missing" / "claude").string();
  CliFixer configured = CliFixer::claude_code().finding_cli_by(settings);
  EXPECT_TRUE(failure_of([&] {
                configured.apply(worktree_, kTwo);
              }).starts_with("could not start `claude`"));
  EXPECT_EQ(fake.invocations(), 1u);
  shell::forget_claude_cli_path();
}

// CLAUDE_CLI_PATH, the agent client's own variable, comes before the login shell's `claude` for
// the headless fixer as for every headless run; one that names no file is passed over.
TEST_F(FixerTest, HeadlessFixerTakesClaudeCliPathAsEveryRunDoes) {
  fs::path bin = home() / "login-bin";
  fs::create_directories(bin);
  const fs::path wrong = home() / "wrong-cli-ran";
  base::testing::write_file(bin / "claude", "#!/bin/sh\ntouch " + wrong.string() + "\nexit 1\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  base::testing::write_file(home() / ".profile", "PATH=\"$HOME/login-bin:$PATH\"\n");
  ScopedEnv shell("SHELL", "/bin/sh");
  const std::string fake_path = tembrik::testing::fake_claude_path().string();
  ScopedEnv named("CLAUDE_CLI_PATH", fake_path);
  shell::forget_claude_cli_path();
  FakeCli& fake = use_headless_success();
  CliFixer fixer = CliFixer::claude_code();
  EXPECT_EQ(failure_of([&] { fixer.apply(worktree_, kTwo); }), "");
  EXPECT_EQ(fake.invocations(), 1u);
  EXPECT_FALSE(fs::exists(wrong));
  // The review and the agent fixer start the CLI this same look-up finds.
  EXPECT_EQ(agent::agent_cli_path(config::ClaudeCodeConfig{}), fake_path);
  {
    ScopedEnv missing("CLAUDE_CLI_PATH", (home() / "missing" / "claude").string());
    EXPECT_EQ(agent::agent_cli_path(config::ClaudeCodeConfig{}), (bin / "claude").string());
  }
  // A configured path still comes first.
  config::ClaudeCodeConfig settings;
  settings.cli_path = (bin / "claude").string();
  EXPECT_EQ(agent::agent_cli_path(settings), settings.cli_path);
  shell::forget_claude_cli_path();
}

// A hung headless agent and whatever it started are killed, on the time-out or on a cancel.
TEST_F(FixerTest, HungHeadlessPassIsKilledWithItsGroup) {
  for (bool cancel : {false, true}) {
    fs::path pid_file = home() / (cancel ? "pid-cancel" : "pid-timeout");
    CliFixer fixer = CliFixer("sh", {"-c", "sleep 300 & echo $! > " + pid_file.string() + "; wait"})
                         .with_timeout(std::chrono::seconds(cancel ? 60 : 1));
    Stopped stopped = stop_hung_pass(fixer, cancel);
    EXPECT_EQ(stopped.error,
              cancel ? "converge fix pass cancelled" : "headless fix pass exceeded 1s");
    EXPECT_EQ(stopped.why, cancel ? FixPassStopped::Why::Cancelled : FixPassStopped::Why::TimedOut);
    pid_t sleeper = std::stoi(base::testing::read_file(pid_file));
    EXPECT_TRUE(gone(sleeper)) << "the agent's child outlived the pass";
    EXPECT_FALSE(fixer.spent_usd());
  }
}

json stream_result(bool is_error, const std::string& text, double cost) {
  return {{"print", tembrik::testing::result_message(
                        text, {.num_turns = 2, .cost_usd = cost, .is_error = is_error})}};
}

TEST_F(FixerTest, AgentPassRunsTheFixTaskInTheWorktree) {
  FakeCli& fake = use({{"steps",
                        {{{"wait_user", true}},
                         {{"write_file", "fixed.txt"}, {"text", "mended\n"}},
                         stream_result(false, "Fixed both.", 0.3)}}});
  AgentFixer fixer(fake_config(), {});
  fixer.apply(worktree_, kTwo);
  EXPECT_EQ(fixer.spent_usd(), 0.3);
  EXPECT_EQ(base::testing::read_file(worktree_ / "fixed.txt"), "mended\n");
  json call = fake.invocation();
  EXPECT_EQ(call["cwd"], fs::canonical(worktree_).string());
  const json& argv = call["argv"];
  auto at = std::find(argv.begin(), argv.end(), "--system-prompt");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), fix_system_prompt(worktree_));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--max-turns")[1], "25");
  bool prompted = false;
  for (const std::string& line : fake.stdin_lines()) {
    json message = json::parse(line);
    if (message.value("type", "") != "user") continue;
    prompted = message["message"]["content"] == fix_prompt(kTwo);
  }
  EXPECT_TRUE(prompted);
}

// A repository's own agent settings came with its code: neither fixer runs their hooks (nor takes
// their permissions), though the CLI shows no trust prompt headless.
TEST_F(FixerTest, RepositorySettingsNeverRunInAFixPass) {
  const fs::path marker = home() / "hook-ran";
  tembrik::testing::write_repository_hooks(worktree_, marker);
  const json headless_run = {
      {"times", 1},
      {"initialize", false},
      {"steps", {{{"read_stdin", true}}, {{"print", {{"is_error", false}, {"result", "done"}}}}}},
      {"then", "exit"}};
  const json agent_run = {{"times", 1},
                          {"steps", {{{"wait_user", true}}, stream_result(false, "Fixed.", 0.1)}}};
  FakeCli& fake = use({{"runs", {headless_run, agent_run, headless_run}}});
  CliFixer headless = fake_cli_fixer();
  headless.apply(worktree_, kTwo);
  AgentFixer agent(fake_config(), {});
  agent.apply(worktree_, kTwo);
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(fake.invocations(), 2u);
  std::ifstream record(fake.record_path());
  size_t checked = 0;
  for (std::string line; std::getline(record, line);) {
    json entry = json::parse(line);
    if (!entry.contains("argv")) continue;
    std::vector<std::string> argv = entry["argv"];
    auto flag = std::find(argv.begin(), argv.end(), "--setting-sources");
    ASSERT_NE(flag, argv.end()) << entry["argv"];
    EXPECT_EQ(flag[1], "user");
    ++checked;
  }
  EXPECT_EQ(checked, 2u);

  // The same pass without the flag runs them: the fixture is what a cloned repository does.
  CliFixer(tembrik::testing::fake_claude_path().string(), {"-p", "--output-format", "json"})
      .apply(worktree_, kTwo);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(FixerTest, AgentPassThatEndsInAnErrorFails) {
  struct Case {
    json steps;
    std::string error;
    std::optional<double> spent;
  };
  std::vector<Case> cases{
      {{{{"wait_user", true}}, stream_result(true, "could not edit", 0.2)},
       "converge fix pass failed: could not edit",
       0.2},
      {{{{"wait_user", true}}, {{"exit", 0}}},
       "converge fix pass failed: the agent CLI ended without a result",
       std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    use({{"steps", cases[i].steps}});
    AgentFixer fixer(fake_config(), {});
    EXPECT_EQ(failure_of([&] { fixer.apply(worktree_, kTwo); }), cases[i].error) << i;
    EXPECT_EQ(fixer.spent_usd(), cases[i].spent) << i;
  }
}

TEST_F(FixerTest, HungAgentPassStopsOnTheTimeOutOrACancel) {
  for (bool cancel : {false, true}) {
    FakeCli& fake = use({{"steps", json::array({{{"wait_user", true}}})}, {"then", "hang"}});
    AgentFixer fixer =
        AgentFixer(fake_config(), {}).with_timeout(std::chrono::seconds(cancel ? 60 : 1));
    Stopped stopped = stop_hung_pass(fixer, cancel);
    EXPECT_EQ(stopped.error, cancel ? "converge fix pass cancelled"
                                    : "converge fix pass failed: agent fix pass exceeded 1s");
    EXPECT_EQ(stopped.why, cancel ? FixPassStopped::Why::Cancelled : FixPassStopped::Why::TimedOut);
    EXPECT_TRUE(gone(fake.invocation()["pid"].get<pid_t>())) << "the agent CLI outlived the pass";
  }
}

}  // namespace
}  // namespace tolva_core::converge
