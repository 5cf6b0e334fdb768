// The agent CLI backend without a live CLI: options, the cockpit scope of a run, and the message
// loop over scripted sources.
#include "tolva-core/src/agent/claude_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/agent/executor.hpp"
#include "tolva-core/src/tools/served.hpp"

namespace {

namespace fs = std::filesystem;
namespace agent = tolva_core::agent;
namespace messages = tembrik::types::messages;
namespace options = tembrik::types::config;
namespace mcp = tembrik::types::mcp;
using agent::AgentEvent;
using agent::BackendRequest;
using agent::BackendResult;
using nlohmann::json;
using tolva_core::config::ClaudeCodeConfig;
using tolva_core::tools::cockpit_scope_for;
using tolva_core::tools::CockpitScope;
using tolva_core::tools::served_cockpit;

// Checks the options builder, the cockpit scope of a run, the message loop and the executor
// without starting a CLI. Small builders make messages as JSON, message() turns them into the
// client's types, and a ScriptedSource hands them to the loop; follow() then returns the run's
// result together with the events it sent. The last tests put a scripted starter or a fixed
// backend in place to see what execute() and the executor pass on. message() dereferences what the
// reader returns, so it may only be given JSON the reader yields a message for.
messages::Message message(json value) { return *messages::read_message(std::move(value)); }

// The session id sits on the outer message and the usage on the inner one. Either is left out when
// not given, so a test can tell "absent" from "zero".
json assistant(json content, std::optional<std::string> session = std::nullopt,
               json usage = nullptr) {
  json inner = {{"content", std::move(content)}, {"model", "m"}};
  if (!usage.is_null()) inner["usage"] = std::move(usage);
  json m = {{"type", "assistant"}, {"message", std::move(inner)}};
  if (session) m["session_id"] = *session;
  return m;
}

json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

// The subtype stays "success" even when is_error is true, so only the flag can make the loop see a
// failure. The session id differs from those the assistant messages use, which shows whose id ends
// up in the result.
json result(bool is_error, uint32_t turns, std::optional<std::string> text,
            std::optional<double> cost) {
  json m = {{"type", "result"},           {"subtype", "success"}, {"duration_ms", 5},
            {"duration_api_ms", 4},       {"is_error", is_error}, {"num_turns", turns},
            {"session_id", "sess-result"}};
  if (text) m["result"] = *text;
  if (cost) m["total_cost_usd"] = *cost;
  return m;
}

// Hands out its items, then the end; counts stop() calls.
class ScriptedSource : public agent::MessageSource {
 public:
  explicit ScriptedSource(std::vector<agent::SourceItem> items, bool quiet_forever = false)
      : items_(items.begin(), items.end()), quiet_forever_(quiet_forever) {}
  // Does not wait: the asked time is ignored, so a quiet source is polled again and again at full
  // speed until the run is cancelled.
  agent::SourceItem next(std::chrono::milliseconds) override {
    // Once stopped it reports only the end, even with items left, as the MessageSource contract
    // asks.
    if (stopped_ > 0) return agent::EndOfStream{};
    if (items_.empty()) {
      // A quiet source never ends by itself; it stands for a CLI that is still working but has
      // nothing to say.
      if (quiet_forever_) return agent::NothingYet{};
      return agent::EndOfStream{};
    }
    agent::SourceItem item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void stop() override { ++stopped_; }
  int stopped() const { return stopped_; }
  // What the loop did not take, which shows whether it read past the result.
  size_t left() const { return items_.size(); }

 private:
  std::deque<agent::SourceItem> items_;
  bool quiet_forever_;
  int stopped_ = 0;
};

struct Followed {
  BackendResult result;
  std::vector<AgentEvent> events;
};

// Runs the loop to its end on this thread and collects the events afterwards, so the channel has
// to hold them all. They are drained without waiting, and the channel need not be closed. The
// cancel flag is fixed for the whole run; a cancel in the middle needs a test of its own.
Followed follow(agent::MessageSource& source, bool cancelled = false) {
  auto events = std::make_shared<base::Channel<AgentEvent>>();
  auto cancel = std::make_shared<std::atomic<bool>>(cancelled);
  Followed run{agent::follow_messages(source, events, cancel, std::chrono::steady_clock::now()),
               {}};
  while (auto e = events->try_recv()) run.events.push_back(std::move(*e));
  return run;
}

// Reduces the events to their names, so that a test can compare the complete order in one go.
std::vector<std::string> kinds(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(agent::event_kind(e));
  return out;
}

// Picks the events of one kind in the order they were sent, leaving out the others.
template <class T>
std::vector<T> all_of(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

// ---- Options --------------------------------------------------------------------------------

TEST(ClaudeBackendOptionsTest, PermissionModesMapExactly) {
  struct Row {
    const char* text;
    options::PermissionMode want;
  };
  // The match is exact and minds upper case: "Plan" is not "plan" and falls to AcceptEdits, as do
  // the empty text and unknown words. Only the bypass mode has a second spelling.
  const Row rows[] = {
      {"default", options::PermissionMode::Default},
      {"plan", options::PermissionMode::Plan},
      {"bypassPermissions", options::PermissionMode::BypassPermissions},
      {"bypass_permissions", options::PermissionMode::BypassPermissions},
      {"acceptEdits", options::PermissionMode::AcceptEdits},
      {"accept_edits", options::PermissionMode::AcceptEdits},
      {"", options::PermissionMode::AcceptEdits},
      {"Plan", options::PermissionMode::AcceptEdits},
      {"whatever", options::PermissionMode::AcceptEdits},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(agent::permission_mode_for(row.text), row.want) << row.text;
  }
}

TEST(ClaudeBackendOptionsTest, DefaultRequestAndConfiguration) {
  ClaudeCodeConfig config;
  // A configured path keeps the builder from asking the login shell. The file need not exist,
  // since nothing is started here.
  config.cli_path = "/opt/claude";
  options::ClaudeAgentOptions o = agent::build_options(config, BackendRequest{.prompt = "hi"},
                                                       served_cockpit(CockpitScope::unscoped()));
  // Neither the request nor the test sets a limit, so this is the default; a max_turns in the
  // request takes its place.
  EXPECT_EQ(o.max_turns, 25u);
  EXPECT_EQ(o.permission_mode, options::PermissionMode::AcceptEdits);
  EXPECT_FALSE(o.system_prompt.has_value());
  EXPECT_FALSE(o.cwd.has_value());
  EXPECT_FALSE(o.resume.has_value());
  EXPECT_EQ(o.model, "claude-opus-4-8");
  EXPECT_EQ(o.cli_path, fs::path("/opt/claude"));
  EXPECT_TRUE(o.env.empty());
  EXPECT_EQ(o.allowed_tools, (std::vector<std::string>{"mcp__tolva-cockpit__cockpit_sessions",
                                                       "mcp__tolva-cockpit__cockpit_ledger",
                                                       "mcp__tolva-cockpit__cockpit_decisions"}));
  EXPECT_TRUE(o.disallowed_tools.empty());
  EXPECT_FALSE(o.max_thinking_tokens.has_value());
  // std::get throws when the variant holds another alternative, so this line also checks that the
  // servers are given as a map.
  const auto& servers = std::get<mcp::McpServerMap>(o.mcp_servers);
  ASSERT_EQ(servers.size(), 1u);
  const auto& sdk = std::get<mcp::McpSdkServerConfig>(servers.at("tolva-cockpit"));
  EXPECT_EQ(sdk.name, "tolva-cockpit");
  // Asks the server object directly, the way a message from the CLI would reach it, so no process
  // is needed.
  json list =
      sdk.instance->handle_message({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  // Four tools are listed while the allowed names above are three: being served does not by itself
  // put a tool among the allowed ones.
  EXPECT_EQ(list["result"]["tools"].size(), 4u);
}

TEST(ClaudeBackendOptionsTest, RequestAndConfigurationFieldsArePassedOn) {
  base::testing::TempHome home;
  // The profile's folder must exist for CLAUDE_CONFIG_DIR to be set; the end of this test tries
  // one that does not.
  base::testing::write_file(home.path() / ".claude-work" / "settings.json", "{}");
  ClaudeCodeConfig config;
  config.cli_path = "/opt/claude";
  config.permission_mode = "plan";
  config.max_thinking_tokens = 9000;
  // The ledger is both configured and served. The merged list must keep the configured order and
  // name it once.
  config.allowed_tools = {"Read", "mcp__tolva-cockpit__cockpit_ledger"};
  config.disallowed_tools = {"Bash"};
  config.model = std::nullopt;
  config.profile = "work";
  BackendRequest request{.system_prompt = "Be brief.",
                         .prompt = "hi",
                         .resume_session_id = "old-session",
                         .working_dir = fs::path("/tmp/somewhere"),
                         .max_turns = 12};
  options::ClaudeAgentOptions o =
      agent::build_options(config, request, served_cockpit(CockpitScope::unscoped()));
  EXPECT_EQ(o.max_turns, 12u);
  EXPECT_EQ(o.permission_mode, options::PermissionMode::Plan);
  ASSERT_TRUE(o.system_prompt.has_value());
  EXPECT_EQ(std::get<std::string>(*o.system_prompt), "Be brief.");
  EXPECT_EQ(o.cwd, fs::path("/tmp/somewhere"));
  EXPECT_EQ(o.resume, "old-session");
  EXPECT_FALSE(o.model.has_value());
  // The configured 9000 does not reach the options; the field stays unset.
  EXPECT_FALSE(o.max_thinking_tokens.has_value());
  EXPECT_EQ(o.env, (std::map<std::string, std::string>{
                       {"CLAUDE_CONFIG_DIR", (home.path() / ".claude-work").string()}}));
  // Configured names come first, and then the served ones not yet present: sessions and decisions
  // are added, the ledger is not repeated.
  EXPECT_EQ(o.allowed_tools, (std::vector<std::string>{"Read", "mcp__tolva-cockpit__cockpit_ledger",
                                                       "mcp__tolva-cockpit__cockpit_sessions",
                                                       "mcp__tolva-cockpit__cockpit_decisions"}));
  EXPECT_EQ(o.disallowed_tools, std::vector<std::string>{"Bash"});

  // A profile without a folder leaves the environment empty instead of pointing the CLI at a
  // folder that is not there.
  config.profile = "missing";
  EXPECT_TRUE(agent::build_options(config, request, {}).env.empty());
}

TEST(ClaudeBackendOptionsTest, ARunServedNothingHasNoServerAndOnlyTheConfiguredTools) {
  ClaudeCodeConfig config;
  config.cli_path = "/opt/claude";
  config.allowed_tools = {"Read"};
  options::ClaudeAgentOptions o = agent::build_options(config, BackendRequest{.prompt = "hi"}, {});
  EXPECT_EQ(o.allowed_tools, std::vector<std::string>{"Read"});
  // With nothing served the options hold the "empty" alternative, not a map without entries.
  EXPECT_TRUE(std::holds_alternative<mcp::McpServersEmpty>(o.mcp_servers));
}

TEST(ClaudeBackendOptionsTest, ARunInARepositorySeesThatRepositorysSessions) {
  base::testing::TempHome home;
  fs::path repo = base::testing::make_git_repo(home.path() / "repo");
  fs::path linked = home.path() / "linked";
  // A second checkout on its own branch, outside the main folder. Its sessions must still count as
  // those of the main repository.
  base::testing::git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  fs::create_directories(repo / "src");
  fs::create_directories(home.path() / "plain");
  // Scopes carry the canonical path, so the temporary folder's own links must not make the
  // comparison fail.
  fs::path canonical = fs::canonical(repo);

  struct Row {
    std::optional<fs::path> dir;
    std::optional<fs::path> want_repo;
  };
  // The main folder, a subfolder and the linked worktree all lead to the same repository. No
  // folder, a folder outside git and one that does not exist give a run without a scope.
  const Row rows[] = {
      {std::nullopt, std::nullopt},
      {repo, canonical},
      {repo / "src", canonical},
      {linked, canonical},
      {home.path() / "plain", std::nullopt},
      {home.path() / "gone", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir ? row.dir->string() : "(none)");
    auto scope = cockpit_scope_for(BackendRequest{.prompt = "x", .working_dir = row.dir});
    // The flag and the path go together: a run is scoped exactly when a repository was found.
    EXPECT_EQ(scope.scoped, row.want_repo.has_value());
    EXPECT_EQ(scope.repo, row.want_repo);
    EXPECT_EQ(scope.session, std::nullopt);
    // Told the linked worktree's common git folder, the same answers.
    auto told = cockpit_scope_for(BackendRequest{.prompt = "x", .working_dir = row.dir},
                                  {linked, fs::canonical(repo / ".git")});
    // The hint names only the linked worktree, so the other rows are still answered by looking,
    // and for the worktree the hint must agree with what git says.
    EXPECT_EQ(told.scoped, row.want_repo.has_value());
    EXPECT_EQ(told.repo, row.want_repo);
  }
  // What the caller was told is taken without git for that folder only, and only when the common
  // folder is a main checkout's `.git`: git knows nothing of `plain`.
  fs::path plain = home.path() / "plain";
  auto plain_scope = [&](const fs::path& dir, const fs::path& common) {
    return cockpit_scope_for(BackendRequest{.prompt = "x", .working_dir = dir}, {plain, common});
  };
  // The repository is the folder that holds the given `.git`, so the hint alone turns `plain` into
  // a run of the main repository.
  EXPECT_EQ(plain_scope(plain, canonical / ".git").repo, canonical);
  // The same place but another path: "plain/." does not equal the told "plain", so the hint is
  // passed over and git finds no repository.
  EXPECT_EQ(plain_scope(plain / ".", canonical / ".git").repo, std::nullopt);
  // A common folder not named `.git` has no main checkout around it, so no repository can be taken
  // from it.
  EXPECT_EQ(plain_scope(plain, home.path() / "bare.git").repo, std::nullopt);

  // A session whose project is a subfolder of the repository is among them; one beside it is not.
  auto scope = cockpit_scope_for(BackendRequest{.prompt = "x", .working_dir = linked});
  EXPECT_TRUE(scope.admits(
      tolva_core::session::Session{.id = "in", .project_root = (canonical / "src").string()}));
  // Stored here as the test made it, not in canonical form; the repository's own folder is
  // admitted as well as what lies below it.
  EXPECT_TRUE(
      scope.admits(tolva_core::session::Session{.id = "top", .project_root = repo.string()}));
  EXPECT_FALSE(scope.admits(tolva_core::session::Session{
      .id = "beside", .project_root = (home.path() / "plain").string()}));
}

// ---- The message loop -----------------------------------------------------------------------

TEST(ClaudeBackendLoopTest, AResultEndsTheRunWithItsTextCostAndTurns) {
  // The input holds the odd cases together: a negative cache count, a usage of zero, messages that
  // only get logged, and one more message after the result.
  ScriptedSource source({
      message({{"type", "system"}, {"subtype", "init"}, {"cwd", "/w"}}),
      message(assistant({text_block("Hel")}, "sess-1",
                        {{"input_tokens", 10},
                         {"cache_read_input_tokens", 5},
                         {"cache_creation_input_tokens", -3},
                         {"output_tokens", 7}})),
      message({{"type", "user"}, {"message", {{"role", "user"}}}}),
      message(assistant({text_block("lo")}, std::nullopt, {{"input_tokens", 0}})),
      message(result(false, 5, "Final answer", 0.25)),
      message(assistant({text_block("never read")})),
  });
  // Must exist before the loop runs, since the log lines are checked afterwards.
  base::LogCapture logs;
  Followed run = follow(source);
  EXPECT_EQ(run.result.stop_reason, agent::StopReason(agent::Completed{}));
  // The result's own text replaces "Hello", the text gathered from the two assistant messages.
  EXPECT_EQ(run.result.text, "Final answer");
  EXPECT_EQ(run.result.cost_usd, 0.25);
  // The id of the result message wins over "sess-1", which came earlier.
  EXPECT_EQ(run.result.session_id, "sess-result");
  // Taken from the result message; counting the assistant messages would give 2.
  EXPECT_EQ(run.result.turns, 5u);
  EXPECT_EQ(run.result.reserved_count, 0u);
  // The last message is still in the source: the loop leaves at the result without asking for
  // more.
  EXPECT_EQ(source.left(), 1u);
  // Within one message the usage comes before the text, and the cost comes before Finished. The
  // second message has no Usage event because its count is zero, and the system and user messages
  // give no events.
  EXPECT_EQ(
      kinds(run.events),
      (std::vector<std::string>{"TurnStarted", "Usage", "TextReceived", "TextPreview",
                                "TurnStarted", "TextReceived", "TextPreview", "Cost", "Finished"}));
  auto usage = all_of<agent::Usage>(run.events);
  // 10 fresh plus 5 read from the cache. The -3 is taken as nothing; adding it would give 12.
  EXPECT_EQ(usage[0].input_tokens, 15u);
  EXPECT_EQ(usage[0].output_tokens, 7u);
  auto finished = all_of<agent::Finished>(run.events);
  EXPECT_EQ(finished[0].text, "Final answer");
  EXPECT_EQ(finished[0].turns, 5u);
  // The subtype stands before the equals sign and the remaining fields after it, without type and
  // subtype.
  EXPECT_TRUE(logs.contains(spdlog::level::debug, R"(SDK system message: init = {"cwd":"/w"})"));
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "SDK user message received (echo)"));
}

TEST(ClaudeBackendLoopTest, ResultVariants) {
  struct Row {
    std::string name;
    json result;
    agent::StopReason want_stop;
    std::optional<std::string> want_text;
    std::optional<double> want_cost;
  };
  // Where a result has no text of its own, the run keeps "ab", the two text blocks joined with
  // nothing between them. An error without text still needs a message and gets "Unknown error".
  const std::vector<Row> rows = {
      {"error with its text", result(true, 3, "rate limited", 1.5), agent::Error{"rate limited"},
       "rate limited", 1.5},
      {"error without text", result(true, 9, std::nullopt, std::nullopt),
       agent::Error{"Unknown error"}, "ab", std::nullopt},
      {"success without result text", result(false, 1, std::nullopt, 2.0), agent::Completed{}, "ab",
       2.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource source(
        {message(assistant({text_block("a"), text_block("b")})), message(row.result)});
    Followed run = follow(source);
    EXPECT_EQ(run.result.stop_reason, row.want_stop);
    EXPECT_EQ(run.result.text, row.want_text);
    EXPECT_EQ(run.result.cost_usd, row.want_cost);
    // The single assistant message would count as one turn, so the first two rows, with 3 and 9,
    // show that the result's number is used.
    EXPECT_EQ(run.result.turns, row.result["num_turns"].get<uint32_t>());
    // A result without a cost sends no Cost event, not one of zero.
    EXPECT_EQ(all_of<agent::Cost>(run.events).size(), row.want_cost ? 1u : 0u);
  }
}

TEST(ClaudeBackendLoopTest, AStreamThatEndsWithoutAResultIsAnError) {
  ScriptedSource source({message(assistant({text_block("a")}, "sess-1")),
                         message(assistant({text_block("b")}, "sess-2"))});
  Followed run = follow(source);
  // Asserted, not just expected, because std::get below would throw on another stop reason.
  ASSERT_EQ(run.result.stop_reason, agent::StopReason(agent::NoResult{}));
  EXPECT_EQ(std::get<agent::NoResult>(run.result.stop_reason).text(),
            "the agent CLI ended without a result");
  EXPECT_EQ(run.result.text, "ab");
  // Without a result message the loop's own count stands: one turn for each assistant message.
  EXPECT_EQ(run.result.turns, 2u);
  // The latest assistant message that carries a session id decides.
  EXPECT_EQ(run.result.session_id, "sess-2");
  EXPECT_EQ(run.result.cost_usd, std::nullopt);
  auto finished = all_of<agent::Finished>(run.events);
  // A run that fails this way still sends its one Finished event, with the text and turns gathered
  // so far, so a listener learns that it is over.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].text, "ab");
  EXPECT_EQ(finished[0].turns, 2u);

  // With no message at all the text is absent, which is not the same as empty, and NoResult
  // reports its kind as "Error" like a failure told by the CLI.
  ScriptedSource silent({});
  Followed empty = follow(silent);
  EXPECT_EQ(empty.result.text, std::nullopt);
  EXPECT_EQ(empty.result.turns, 0u);
  EXPECT_EQ(empty.result.stop_reason.kind(), "Error");
}

TEST(ClaudeBackendLoopTest, StreamErrorsAreSkippedOrReportedButNeverEndTheLoop) {
  base::LogCapture logs;
  // An error in parsing a message is passed over, and the message after it is still read. The
  // transport error is reported, yet the loop goes on until the source says it has ended.
  ScriptedSource source({
      tembrik::ClaudeError::message_parse("Failed to parse message: unknown variant `x`"),
      message(assistant({text_block("a")})),
      tembrik::ClaudeError::transport("pipe closed"),
  });
  Followed run = follow(source);
  auto errors = all_of<agent::StreamError>(run.events);
  // Only the transport error reaches the listener; the parse error sends no event.
  ASSERT_EQ(errors.size(), 1u);
  std::string display = tembrik::ClaudeError::transport("pipe closed").display();
  EXPECT_EQ(errors[0].message, "SDK error: " + display);
  // One assistant message came before the error, so it belongs to turn 1.
  EXPECT_EQ(errors[0].turn, 1u);
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "SDK stream error: " + display));
  // The reported error is kept as the reason for the missing result, so the final text says why
  // the stream ended.
  ASSERT_EQ(run.result.stop_reason, agent::StopReason(agent::NoResult{display}));
  EXPECT_EQ(std::get<agent::NoResult>(run.result.stop_reason).text(),
            "the agent CLI ended without a result: " + display);
  EXPECT_EQ(run.result.text, "a");
}

TEST(ClaudeBackendLoopTest, ToolBlocksGiveStartedFinishedAndBatchEvents) {
  // The first message makes two calls. The second answers them, along with an id nobody called,
  // and the user message repeats a result that must not be reported again.
  ScriptedSource source({
      message(assistant({
          {{"type", "tool_use"},
           {"id", "t1"},
           {"name", "Read"},
           {"input", {{"file_path", "/src/app/main.rs"}}}},
          {{"type", "tool_use"}, {"id", "t2"}, {"name", "Mystery"}, {"input", json::object()}},
          {{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}},
      })),
      message(assistant({
          {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", std::string(300, 'x')}},
          {{"type", "tool_result"}, {"tool_use_id", "t9"}, {"is_error", true}},
          {{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "ok"}, {"is_error", false}},
      })),
      message({{"type", "user"},
               {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "u"}}}}}),
      message(result(false, 2, "done", std::nullopt)),
  });
  base::LogCapture logs;
  Followed run = follow(source);
  EXPECT_TRUE(logs.contains(spdlog::level::debug, "Claude thinking: hmm"));
  auto started = all_of<agent::ToolStarted>(run.events);
  ASSERT_EQ(started.size(), 2u);
  // The label shows only the last two parts of the path: /src/app/main.rs becomes app/main.rs.
  EXPECT_EQ(started[0].label, "Read: app/main.rs");
  EXPECT_EQ(started[0].tool_use_id, "t1");
  // With nothing to show from its input, a tool is labelled by its name alone.
  EXPECT_EQ(started[1].label, "Mystery");
  auto batch = all_of<agent::ToolBatch>(run.events);
  // The batch counts the calls of one message. The second message holds only results and therefore
  // gives none.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].turn, 1u);
  EXPECT_EQ(batch[0].tool_calls, 2u);
  auto finished = all_of<agent::ToolFinished>(run.events);  // none from the user message
  ASSERT_EQ(finished.size(), 3u);
  // A result carries only the call's id; the name is the one remembered from the call with that
  // id.
  EXPECT_EQ(finished[0].tool_name, "Read");
  // The output is cut to 200 characters before the dots are added: the opening Text(" takes 6 of
  // them, which leaves 194 of the 300.
  EXPECT_EQ(finished[0].output, std::string("Text(\"") + std::string(194, 'x') + "...");
  // This result says nothing about an error, and that counts as success.
  EXPECT_TRUE(finished[0].success);
  // The turn is that of the message bringing the result, not that of the call, which was turn 1.
  EXPECT_EQ(finished[0].turn, 2u);
  // No call had the id t9, so the name is empty; the result is still reported, as failed and
  // without output.
  EXPECT_EQ(finished[1].tool_name, "");
  EXPECT_EQ(finished[1].output, "");
  EXPECT_FALSE(finished[1].success);
  EXPECT_EQ(finished[2].tool_name, "Mystery");
  EXPECT_EQ(finished[2].output, "Text(\"ok\")");
  EXPECT_TRUE(finished[2].success);
}

TEST(ClaudeBackendLoopTest, TextPreviewsAreCutAndCarryTheTurn) {
  // The é takes two bytes, the 100th and the 101st. The cut must not fall inside it, so the
  // preview keeps the 99 letters before it.
  std::string long_text = std::string(99, 'a') + "éz";
  ScriptedSource source({message(assistant({text_block(long_text)})),
                         message(result(false, 1, std::nullopt, std::nullopt))});
  Followed run = follow(source);
  auto previews = all_of<agent::TextPreview>(run.events);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].preview, std::string(99, 'a') + "...");
  EXPECT_EQ(previews[0].turn, 1u);
  EXPECT_FALSE(previews[0].partial);
  // Only the preview is shortened; this event and the result carry the full text.
  EXPECT_EQ(all_of<agent::TextReceived>(run.events)[0].text, long_text);
  EXPECT_EQ(run.result.text, long_text);
}

TEST(ClaudeBackendLoopTest, ACancelledRunStopsItsSourceAndEmitsNoFinished) {
  // Seen when the next item arrives...
  ScriptedSource busy({message(assistant({text_block("a")})), message(result(false, 1, "x", 1.0))});
  Followed run = follow(busy, /*cancelled=*/true);
  EXPECT_EQ(run.result.stop_reason, agent::StopReason(agent::Cancelled{}));
  // Stopped once and not again at the end, since stopping is what ends the CLI behind a real
  // source.
  EXPECT_EQ(busy.stopped(), 1);
  // The flag is looked at before the item is used: the waiting text gives no event and no turn,
  // and Interrupted stands in the place of Finished.
  EXPECT_EQ(kinds(run.events), std::vector<std::string>{"Interrupted"});
  auto interrupted = all_of<agent::Interrupted>(run.events);
  EXPECT_EQ(interrupted[0].message, "User interrupted");
  EXPECT_EQ(interrupted[0].turn, 0u);
  EXPECT_EQ(run.result.turns, 0u);

  // ...and while the CLI is quiet.
  ScriptedSource quiet({message(assistant({text_block("a")}))}, /*quiet_forever=*/true);
  // follow() can only start with a fixed flag, so this part builds its own and sets it from a
  // second thread while the loop is polling.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<base::Channel<AgentEvent>>();
  std::thread canceller([&] {
    // Leaves the loop time to read the one message and then find the source quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel->store(true);
  });
  BackendResult r = agent::follow_messages(quiet, events, cancel, std::chrono::steady_clock::now());
  canceller.join();
  EXPECT_EQ(r.stop_reason, agent::StopReason(agent::Cancelled{}));
  EXPECT_EQ(quiet.stopped(), 1);
  // What arrived before the cancel is kept in the result, together with its turn.
  EXPECT_EQ(r.text, "a");
  EXPECT_EQ(r.turns, 1u);
}

// ---- execute and the executor ---------------------------------------------------------------

TEST(ClaudeBackendTest, ExecuteStartsTheSessionWithTheBuiltOptions) {
  std::optional<options::ClaudeAgentOptions> seen;
  std::string seen_prompt;
  ClaudeCodeConfig config;
  config.cli_path = "/opt/claude";
  // No tools function is given and the run still works. The starter stores what it receives, so
  // the test sees the options and prompt exactly as a real session would get them.
  agent::ClaudeCodeBackend backend(
      config, {}, [&](options::ClaudeAgentOptions o, const std::string& prompt) {
        seen = std::move(o);
        seen_prompt = prompt;
        return std::make_unique<ScriptedSource>(
            std::vector<agent::SourceItem>{message(result(false, 1, "ok", 0.5))});
      });
  EXPECT_EQ(backend.name(), "Claude Code");
  EXPECT_TRUE(backend.supports_session_resume());
  // A run nobody listens to passes no event sender, and the loop has to do without one.
  BackendResult r = backend.execute(BackendRequest{.prompt = "Do it", .max_turns = 3}, nullptr,
                                    std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(r.text, "ok");
  EXPECT_EQ(seen_prompt, "Do it");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->max_turns, 3u);
}

TEST(ClaudeBackendTest, AFailedStartCarriesItsContext) {
  agent::ClaudeCodeBackend backend(
      ClaudeCodeConfig{.cli_path = "/opt/claude"}, {},
      [](options::ClaudeAgentOptions, const std::string&) -> std::unique_ptr<agent::MessageSource> {
        // Thrown as the client's own error type; the caller must see it as a base::Error with the
        // context around it.
        throw tembrik::ClaudeError::connection("no CLI");
      });
  auto events = std::make_shared<base::Channel<AgentEvent>>();
  try {
    backend.execute(BackendRequest{.prompt = "x"}, events, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.outermost(), "Failed to start Claude Code SDK query");
    // The second link of the chain is the client's own text, so the cause is not lost under the
    // context.
    EXPECT_EQ(e.chain()[1], tembrik::ClaudeError::connection("no CLI").display());
  }
  // A run that did not start sends no events, so a listener learns of it only through the
  // exception.
  EXPECT_EQ(events->size(), 0u);
}

// A backend that answers every request with one fixed result.
class FixedBackend : public agent::AgentBackend {
 public:
  // Mutable because execute() is const, while the test needs to see what was passed in.
  mutable std::vector<BackendRequest> requests;
  mutable agent::CancelFlag cancel_seen;
  BackendResult execute(BackendRequest request, agent::EventSender events,
                        agent::CancelFlag cancel) const override {
    // The executor's plain request call has no listener, and this checks that it passes none.
    EXPECT_EQ(events, nullptr);
    requests.push_back(std::move(request));
    cancel_seen = cancel;
    return BackendResult{.cost_usd = 0.75,
                         .text = "fixed",
                         .session_id = "s",
                         .stop_reason = agent::Error{"bad"},
                         .duration_ms = 9,
                         .turns = 4};
  }
  std::string name() const override { return "fixed"; }
  bool supports_session_resume() const override { return false; }
};

TEST(AgentExecutorTest, FromConfigUsesTheClaudeCodeSectionOrItsDefaults) {
  tolva_core::config::Config config;
  config.agent.max_iterations = 7;
  agent::AgentExecutor plain = agent::AgentExecutor::from_config(config, {});
  EXPECT_EQ(plain.config().max_iterations, 7u);
  EXPECT_EQ(plain.backend().name(), "Claude Code");
  // A cast to a reference throws when the backend is of another type, so it checks the type as
  // well as the configuration.
  EXPECT_EQ(dynamic_cast<const agent::ClaudeCodeBackend&>(plain.backend()).config(),
            ClaudeCodeConfig{});
  // A new executor starts with a flag of its own that is not set.
  EXPECT_FALSE(plain.cancel()->load());

  config.claude_code = ClaudeCodeConfig{.permission_mode = "plan", .profile = "work"};
  agent::AgentExecutor custom = agent::AgentExecutor::from_config(config, {});
  EXPECT_EQ(dynamic_cast<const agent::ClaudeCodeBackend&>(custom.backend()).config(),
            *config.claude_code);
}

TEST(AgentExecutorTest, ExecuteRequestTakesOverTheBackendsResult) {
  auto backend = std::make_unique<FixedBackend>();
  // Taken before the pointer is moved away. The executor owns the backend from then on, so this
  // stays valid only as long as the executor lives.
  FixedBackend* raw = backend.get();
  agent::AgentExecutor executor({}, std::move(backend));
  agent::AgentResult r = executor.execute_request(BackendRequest{.prompt = "p"});
  EXPECT_EQ(r.cost_usd, 0.75);
  EXPECT_EQ(r.text, "fixed");
  EXPECT_EQ(r.session_id, "s");
  // A failure told by the backend comes back as the stop reason of an ordinary result, not as an
  // exception.
  EXPECT_EQ(r.stop_reason, agent::StopReason(agent::Error{"bad"}));
  EXPECT_EQ(r.turns, 4u);
  ASSERT_EQ(raw->requests.size(), 1u);
  EXPECT_EQ(raw->requests[0].prompt, "p");
  // Both hold the same shared flag, not equal copies, so setting the executor's flag reaches a
  // backend that is running.
  EXPECT_EQ(raw->cancel_seen, executor.cancel());
}

}  // namespace
