// Headless runs against the fake agent CLI, found on the login PATH as the real one would be.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/agent/claude_backend.hpp"
#include "tolva-core/src/agent/executor.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-core/src/tools/served.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = tolva_core::agent;
using base::testing::ScopedEnv;
using nlohmann::json;
using tembrik::testing::FakeCli;
using tolva_core::config::ClaudeCodeConfig;

// Runs the backend from its options down to a child process, with a fake agent CLI in the real
// one's place, and checks both ends: the arguments, environment and input lines the fake recorded,
// and the result handed back. The fixture works in a home folder of its own; use() puts a scenario
// into the environment and run() builds a new backend serving the cockpit tools and executes one
// request. use() has to come before run(), since the child takes its environment when it starts,
// and what the fake recorded is read only after the run.
class AgentCliRunTest : public base::testing::HomeTest {
 protected:
  // The fake as the configured CLI path, so no login-shell look-up runs.
  static ClaudeCodeConfig with_fake() {
    ClaudeCodeConfig config;
    config.cli_path = tembrik::testing::fake_claude_path().string();
    return config;
  }

  // Points the fake at `scenario` for the rest of the test.
  FakeCli& use(const json& scenario = nullptr) {
    // Replaces any earlier fake. The old guards are cleared before new ones are made, because a
    // guard destroyed later would put its old value back over the new scenario.
    fake_.emplace(home() / "fake", scenario);
    env_.clear();
    for (const auto& [k, v] : fake_->env())
      env_.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    return *fake_;
  }

  // A caller that passes no cancel flag gets a fresh one that stays false, so such a run ends only
  // through its messages. A null event sender is passed on as it is.
  static agent::BackendResult run(const ClaudeCodeConfig& config, agent::BackendRequest request,
                                  agent::EventSender events = nullptr,
                                  agent::CancelFlag cancel = nullptr) {
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    return agent::ClaudeCodeBackend(config, tolva_core::tools::cockpit_for_runs())
        .execute(std::move(request), std::move(events), std::move(cancel));
  }

  // Kept apart from the test body so that the child process can call it: a failed ASSERT then
  // returns only from here, and the caller still gets to turn the failure into an exit code.
  void default_run();

  // A login /bin/sh reads .profile in the home folder, which is how default_run() changes the PATH
  // the look-up sees.
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  // Declared before env_, so on destruction the variables are restored first and the fake they
  // point at goes afterwards.
  std::optional<FakeCli> fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Each name is "mcp__", the server's name, "__" and the tool's name; the CLI gets the three as one
// comma-separated argument.
const std::string kCockpitAllowed =
    "mcp__tolva-cockpit__cockpit_sessions,mcp__tolva-cockpit__cockpit_ledger,"
    "mcp__tolva-cockpit__cockpit_decisions";
// Compared as text with a single argument, so the order of the keys matters: the JSON library
// writes an object's keys sorted.
const std::string kCockpitConfig =
    R"({"mcpServers":{"tolva-cockpit":{"name":"tolva-cockpit","type":"sdk"}}})";

// The CLI found on the login PATH is kept for the life of the process, so this run goes in a
// child process of its own and no other test sees what it found.
TEST_F(AgentCliRunTest, DefaultRunArgumentsEnvironmentAndResult) {
  // The threadsafe style executes the test binary again for the child. A plain fork would copy
  // this process's memory, and with it a CLI path found earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child do not reach the parent's test result, so they are carried
  // over as exit code 1; the parent accepts only 0.
  EXPECT_EXIT(
      {
        default_run();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes the fake reachable through the login PATH alone: a link named "claude" in fake-bin and a
// .profile that puts this folder first. The run then uses a configuration without cli_path, so the
// look-up has to find it.
void AgentCliRunTest::default_run() {
  fs::create_directories(home() / "fake-bin");
  fs::create_symlink(tembrik::testing::fake_claude_path(), home() / "fake-bin" / "claude");
  base::testing::write_file(home() / ".profile", "PATH=\"$HOME/fake-bin:$PATH\"\nexport PATH\n");
  FakeCli& fake = use();
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  agent::BackendResult r =
      run(ClaudeCodeConfig{},
          agent::BackendRequest{.prompt = "Say \"ok\"\nplease", .working_dir = repo});
  json call = fake.invocation();
  ASSERT_FALSE(call.is_null());
  // The whole list is compared, so an added, missing or moved argument fails. Model, mode and the
  // 25 turns are defaults here, and there is no --system-prompt because the request has none.
  EXPECT_EQ(call["argv"], json({"--output-format", "stream-json", "--verbose", "--input-format",
                                "stream-json", "--permission-mode", "acceptEdits", "--allowedTools",
                                kCockpitAllowed, "--model", "claude-opus-4-8", "--max-turns", "25",
                                "--setting-sources", "user", "--mcp-config", kCockpitConfig}));
  // The child reports its folder with links resolved, so the expected path is made canonical too.
  EXPECT_EQ(call["cwd"], fs::canonical(repo).string());
  EXPECT_EQ(call["env"]["CLAUDE_CODE_ENTRYPOINT"], "sdk-rs");
  EXPECT_EQ(call["env"]["CLAUDE_AGENT_SDK_VERSION"], "0.6.4");
  EXPECT_FALSE(call["env"].contains("CLAUDE_CONFIG_DIR"));
  std::vector<std::string> lines = fake.stdin_lines();
  // Stops here when the handshake is incomplete, because the next checks index the first two
  // lines.
  ASSERT_GE(lines.size(), 2u);
  json init = json::parse(lines[0]);
  EXPECT_EQ(init["type"], "control_request");
  EXPECT_EQ(init["request"], json({{"hooks", nullptr}, {"subtype", "initialize"}}));
  // The raw text is compared: the line break in the prompt must travel as an escaped \n, since
  // each message to the CLI takes exactly one line.
  EXPECT_EQ(lines[1],
            R"({"message":{"content":"Say \"ok\"\nplease","role":"user"},"session_id":"default",)"
            R"("type":"user"})");

  EXPECT_EQ(r.stop_reason, agent::StopReason(agent::Completed{}));
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(r.cost_usd, 0.01);
  EXPECT_EQ(r.session_id, "fake-session");
  EXPECT_EQ(r.turns, 1u);
  EXPECT_EQ(r.reserved_count, 0u);
}

TEST_F(AgentCliRunTest, ProfileWorkSetsTheConfigurationFolder) {
  FakeCli& fake = use();
  // Creates the profile's folder. A profile whose folder does not exist sets no CLAUDE_CONFIG_DIR.
  base::testing::write_file(home() / ".claude-work" / "settings.json", "{}");
  ClaudeCodeConfig config = with_fake();
  config.profile = "work";
  // Without a model the --model argument is left out altogether, as the expected list below shows.
  config.model = std::nullopt;
  config.permission_mode = "plan";
  agent::BackendResult r = run(
      config, agent::BackendRequest{.system_prompt = "Be brief.", .prompt = "hi", .max_turns = 12});
  json call = fake.invocation();
  EXPECT_EQ(call["env"]["CLAUDE_CONFIG_DIR"], (home() / ".claude-work").string());
  EXPECT_EQ(call["argv"], json({"--output-format", "stream-json", "--verbose", "--input-format",
                                "stream-json", "--system-prompt", "Be brief.", "--permission-mode",
                                "plan", "--allowedTools", kCockpitAllowed, "--max-turns", "12",
                                "--setting-sources", "user", "--mcp-config", kCockpitConfig}));
  EXPECT_EQ(r.text, "ok");
}

// One scenario step that makes the fake call a served tool. The number appears twice: as the
// JSON-RPC id inside the message and in the control request's own id, so 1 gives "cockpit-1",
// which response_to() looks for.
json cockpit_call(int id, const std::string& tool, json arguments) {
  return {{"request",
           {{"subtype", "mcp_message"},
            {"server_name", "tolva-cockpit"},
            {"message",
             {{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}}}},
          {"id", "cockpit-" + std::to_string(id)}};
}

// The control response the fake read for the request with this id.
json response_to(const FakeCli& fake, const std::string& id) {
  for (const auto& line : fake.stdin_lines()) {
    json v = json::parse(line, nullptr, false);
    // The type is tested first, because the other lines sent to the CLI, such as the user message,
    // carry no response to look into.
    if (v.value("type", "") == "control_response" && v["response"]["request_id"] == id) return v;
  }
  // Null stands for "no answer was sent", which callers can assert on before they look inside.
  return nullptr;
}

TEST_F(AgentCliRunTest, ACockpitToolCalledByTheCliAnswersWithItsText) {
  fs::path repo = base::testing::make_git_repo(home() / "repo");
  // The run's scope uses the repository's canonical path, so the stored project must be written
  // the same way to be compared and printed alike.
  std::string root = fs::canonical(repo).string();
  {
    tolva_core::session::SessionManager store;
    tolva_core::session::SessionIndex index;
    // One session belongs to the run's repository and one to another project; only the first may
    // show up in the answer.
    const std::pair<std::string, std::string> rows[] = {{"11111111-here", root},
                                                        {"22222222-there", "/work/other"}};
    for (const auto& [id, project] : rows) {
      // The times are left at their defaults, which is why the expected row ends in 1970.
      tolva_core::session::SessionData data{
          .session = {.id = id, .title = "T " + id.substr(0, 1), .project_root = project}};
      store.save_session_data(data);
      index.sessions.push_back(data.session);
    }
    store.save_index(index);
  }
  // The fake waits for the prompt, calls both tools and only then prints its result, so the calls
  // are answered while the run is still being followed.
  FakeCli& fake = use({{"steps",
                        {{{"wait_user", true}},
                         cockpit_call(1, "cockpit_sessions", json::object()),
                         cockpit_call(2, "cockpit_ledger", json::object()),
                         {{"print", tembrik::testing::result_message("done")}}}}});
  agent::BackendResult r =
      run(with_fake(), agent::BackendRequest{.prompt = "hi", .working_dir = repo});
  EXPECT_EQ(r.text, "done");
  EXPECT_EQ(r.stop_reason, agent::StopReason(agent::Completed{}));

  json sessions = response_to(fake, "cockpit-1");
  ASSERT_FALSE(sessions.is_null());
  // The answer is nested: the control response holds a response of its own, and its mcp_response
  // is the JSON-RPC reply of the served tool.
  json answer = sessions["response"]["response"]["mcp_response"];
  EXPECT_EQ(answer["result"]["isError"], false);
  // An exact match of the whole text, so it also proves that the session of the other project is
  // absent. The id is shown by its first eight characters: "11111111-here" becomes 11111111.
  EXPECT_EQ(answer["result"]["content"][0]["text"],
            "11111111 | T 1 | repo: " + root +
                " | exit: — | rounds: 0 | awaiting decision: 0 | updated: "
                "1970-01-01T00:00:00+00:00\n");
  json ledger = response_to(fake, "cockpit-2");
  // A missing argument comes back as an ordinary tool result marked isError, not as a failure of
  // the protocol, and the run above still completes.
  EXPECT_EQ(ledger["response"]["response"]["mcp_response"]["result"],
            json({{"content", {{{"text", "Error: session_id is required"}, {"type", "text"}}}},
                  {"isError", true}}));
}

TEST_F(AgentCliRunTest, ACliThatStopsWithoutAResultFailsTheRun) {
  // Exit code 0 after half an answer: even an orderly exit does not count as success when no
  // result message came.
  use({{"steps",
        {{{"wait_user", true}},
         {{"print",
           {{"type", "assistant"},
            {"message",
             {{"model", "fake"}, {"content", {{{"type", "text"}, {"text", "half"}}}}}}}}},
         {{"exit", 0}}}}});
  agent::BackendResult r = run(with_fake(), agent::BackendRequest{.prompt = "hi"});
  ASSERT_EQ(r.stop_reason, agent::StopReason(agent::NoResult{}));
  EXPECT_EQ(std::get<agent::NoResult>(r.stop_reason).text(),
            "the agent CLI ended without a result");
  EXPECT_EQ(r.text, "half");
  // With no result message to give a number, the turns are the assistant messages seen.
  EXPECT_EQ(r.turns, 1u);
}

TEST_F(AgentCliRunTest, ACancelledRunEndsItsCli) {
  // After its one text the fake hangs, so nothing but the cancel flag can end this run.
  FakeCli& fake =
      use({{"steps",
            {{{"wait_user", true}},
             {{"print",
               {{"type", "assistant"},
                {"message",
                 {{"model", "fake"}, {"content", {{{"type", "text"}, {"text", "working"}}}}}}}}}}},
           {"then", "hang"}});
  auto events = std::make_shared<base::Channel<agent::AgentEvent>>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Waits for the first text before cancelling, so the cancel falls in the middle of a run that
  // has already produced something.
  std::thread canceller([&] {
    while (auto e = events->recv()) {
      if (std::holds_alternative<agent::TextReceived>(*e)) cancel->store(true);
    }
  });
  agent::BackendResult r = run(with_fake(), agent::BackendRequest{.prompt = "hi"}, events, cancel);
  // The canceller leaves its loop only when the channel is closed; joining first would wait
  // forever.
  events->close();
  canceller.join();
  EXPECT_EQ(r.stop_reason, agent::StopReason(agent::Cancelled{}));
  EXPECT_EQ(r.text, "working");
  pid_t pid = fake.invocation()["pid"].get<pid_t>();
  // The CLI is ended and reaped in the background; wait for it to be gone.
  bool gone = false;
  // Waits up to 200 times 50 ms, about ten seconds, and leaves the loop as soon as the process is
  // gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 sends nothing and only tests whether the process exists. A child that ended but was
    // not reaped still exists, so this checks the reaping as well.
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the agent CLI " << pid << " still runs";
}

TEST_F(AgentCliRunTest, ACliThatCannotStartFailsWithContext) {
  ClaudeCodeConfig config;
  config.cli_path = (home() / "no-such-claude").string();
  try {
    run(config, agent::BackendRequest{.prompt = "hi"});
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "Failed to start Claude Code SDK query");
    // The cause is kept under the context: a missing file is first noticed when the CLI is asked
    // for its version.
    EXPECT_NE(e.full().find("Failed to get Claude version: "), std::string::npos) << e.full();
  }
}

// The CLI's version is asked at its first checked start in the process, and again only once its
// file has changed since: touched, rewritten in place with the same size and time, or replaced.
TEST_F(AgentCliRunTest, TheVersionIsAskedAgainOnlyOfAChangedCliFile) {
  use();
  fs::path asked = home() / "asked";
  fs::path cli = home() / "cli" / "claude";
  // A wrapper around the fake that adds one line to `asked` for each --version call and then
  // becomes the fake with the same arguments. The mark changes the content but not the length.
  auto script = [&](char mark) {
    return fmt::format(
        "#!/bin/sh\n# {}\n[ \"$1\" = --version ] && echo >> '{}'\nexec '{}' \"$@\"\n", mark,
        asked.string(), tembrik::testing::fake_claude_path().string());
  };
  base::testing::write_file(cli, script('a'));
  fs::permissions(cli, fs::perms::owner_all);
  ClaudeCodeConfig config;
  config.cli_path = cli.string();
  // No file yet means that the version has not been asked, so it counts as 0.
  auto times_asked = [&] {
    std::optional<std::string> text = base::read_file_if_exists(asked);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  auto run_once = [&] { EXPECT_EQ(run(config, agent::BackendRequest{.prompt = "hi"}).text, "ok"); };
  {
    // A start told to skip the check leaves the file to be asked at the next.
    ScopedEnv skip("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK", "1");
    run_once();
    EXPECT_EQ(times_asked(), 0);
  }
  run_once();
  run_once();
  EXPECT_EQ(times_asked(), 1);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"touched",
       [&] { fs::last_write_time(cli, fs::last_write_time(cli) + std::chrono::seconds(5)); }},
      {"rewritten in place, same size and time",
       [&] {
         // 'b' takes the place of 'a' and the old time is put back, so neither size nor
         // modification time gives the change away.
         fs::file_time_type time = fs::last_write_time(cli);
         std::ofstream(cli, std::ios::binary | std::ios::trunc) << script('b');
         fs::last_write_time(cli, time);
       }},
      {"replaced by another file",
       [&] {
         // Written beside the CLI and renamed over it, so the path then names a different file.
         fs::path next = home() / "cli" / "claude.next";
         base::testing::write_file(next, script('c') + "# a later release\n");
         fs::permissions(next, fs::perms::owner_all);
         fs::rename(next, cli);
       }},
  };
  // One question was counted before the loop. Each change may add exactly one although two runs
  // follow it, so the count goes 2, 3, 4.
  int64_t expected = 1;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    run_once();
    run_once();
    EXPECT_EQ(times_asked(), ++expected);
  }
}

TEST_F(AgentCliRunTest, TheExecutorRunsTheConfiguredBackend) {
  FakeCli& fake = use();
  tolva_core::config::Config config;
  config.claude_code = with_fake();
  config.claude_code->permission_mode = "bypass_permissions";
  agent::AgentResult r =
      agent::AgentExecutor::from_config(config, tolva_core::tools::cockpit_for_runs())
          .execute_request({.prompt = "fix it"});
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(r.cost_usd, 0.01);
  json argv = fake.invocation()["argv"];
  // Index 6 follows --permission-mode at index 5. A system prompt in the request would move both
  // by two places.
  EXPECT_EQ(argv[6], "bypassPermissions");
}

}  // namespace
