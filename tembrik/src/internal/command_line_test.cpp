/*
 * Checks the argument list built from the options, mostly by comparing whole lists. The tests
 * build options with the builder, call build_command and compare the result, usually after tail()
 * has cut off the fixed streaming prefix. One table covers options singly or in small groups;
 * separate tests cover a settings file on disk, the JSON of MCP servers and the order when many
 * options are set together. Expected JSON is compared as text, so key order and spacing count too.
 */
#include "tembrik/src/internal/command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/files.hpp"
#include "base/testing/git_repo.hpp"

namespace tembrik::internal {
namespace {

using nlohmann::json;
using types::config::ClaudeAgentOptions;
using Args = std::vector<std::string>;
using namespace types::config;  // NOLINT

// What default options give with a text prompt: output flags and no input format.
const Args kBase = {"--output-format", "stream-json", "--verbose"};
// The five arguments that precede any option when the prompt is not plain text. tail() relies on
// this length.
const Args kStreaming = {"--output-format", "stream-json", "--verbose", "--input-format",
                         "stream-json"};

// Returns what the options add, by skipping the first five arguments of a streaming command. The
// skipped part is not compared here, so a change to the prefix shows up in PromptModes and in
// AllRowsInOrder, while one that altered its length would also shift the results of the other
// tests.
Args tail(const ClaudeAgentOptions& o) {
  Args all = build_command(o, StreamingPrompt{});
  return Args(all.begin() + kStreaming.size(), all.end());
}

// Fills the handler slot of the tool registered in McpConfigBytes. Building the command line reads
// just the server's name, so handle() does not run there and an empty result is enough.
class NoopHandler : public types::mcp::ToolHandler {
  types::mcp::ToolResult handle(json) override { return {}; }
};

TEST(BuildCommand, PromptModes) {
  EXPECT_EQ(build_command({}, StreamingPrompt{}), kStreaming);
  // An empty block list still selects stream JSON input: the choice depends on which prompt
  // alternative is held, not on its content.
  EXPECT_EQ(build_command({}, ContentPrompt{}), kStreaming);
  EXPECT_EQ(build_command({}, TextPrompt{"hi"}), kBase);
}

// Runs small option sets through tail(), so a row lists just the arguments its options add. An
// empty expected list means the option must leave no trace, not even a flag with an empty value.
// Rows that set several options also fix their relative order.
TEST(BuildCommand, EachRow) {
  struct Case {
    // Names the row in the failure output, through SCOPED_TRACE.
    std::string name;
    ClaudeAgentOptions options;
    Args args;
  };
  // Gives a fresh builder on each call, so nothing set for one row can leak into another.
  auto b = [] { return ClaudeAgentOptions::builder(); };
  // Several rows come in pairs that separate unset from empty. An empty tools or setting_sources
  // list keeps its flag with the value "", whereas empty allowed tools, agents or MCP maps drop
  // the flag. The budget rows pin plain decimal output: 2.0 gives "2", 1e-7 gives "0.0000001" and
  // 1e17 gives a 1 with 17 zeros. The sandbox rows show that settings pass through untouched when
  // alone, but are parsed, trimmed and rewritten as compact JSON once a sandbox is present.
  const std::vector<Case> cases = {
      {"system prompt",
       b().system_prompt(std::string("be brief")).build(),
       {"--system-prompt", "be brief"}},
      {"preset with append",
       b().system_prompt(SystemPromptPreset{.append = "more"}).build(),
       {"--append-system-prompt", "more"}},
      {"preset without append", b().system_prompt(SystemPromptPreset{}).build(), {}},
      {"tools list",
       b().tools(std::vector<std::string>{"Read", "Grep"}).build(),
       {"--tools", "Read,Grep"}},
      {"tools empty", b().tools(std::vector<std::string>{}).build(), {"--tools", ""}},
      {"tools preset", b().tools(ToolsPreset{}).build(), {"--tools", "default"}},
      {"permission",
       b().permission_mode(PermissionMode::BypassPermissions).build(),
       {"--permission-mode", "bypassPermissions"}},
      {"accept edits",
       b().permission_mode(PermissionMode::AcceptEdits).build(),
       {"--permission-mode", "acceptEdits"}},
      {"allowed",
       b().allowed_tools({"Read", "Bash(git:*)"}).build(),
       {"--allowedTools", "Read,Bash(git:*)"}},
      {"allowed empty", b().allowed_tools({}).build(), {}},
      {"disallowed", b().disallowed_tools({"Write"}).build(), {"--disallowedTools", "Write"}},
      {"model",
       b().model("opus").fallback_model("sonnet").build(),
       {"--model", "opus", "--fallback-model", "sonnet"}},
      {"betas",
       b().betas({SdkBeta::Context1m20250807}).build(),
       {"--betas", "context-1m-2025-08-07"}},
      {"budget whole", b().max_budget_usd(2.0).build(), {"--max-budget-usd", "2"}},
      {"budget fraction", b().max_budget_usd(0.1).build(), {"--max-budget-usd", "0.1"}},
      {"budget tiny", b().max_budget_usd(1e-7).build(), {"--max-budget-usd", "0.0000001"}},
      {"budget large",
       b().max_budget_usd(1e17).build(),
       {"--max-budget-usd", "100000000000000000"}},
      {"thinking", b().max_thinking_tokens(1024).build(), {"--max-thinking-tokens", "1024"}},
      {"prompt tool",
       b().permission_prompt_tool("mcp__x").build(),
       {"--permission-prompt-tool", "mcp__x"}},
      {"json schema",
       b().output_format(json::parse(R"({"type":"json_schema","schema":{"type":"object"}})"))
           .build(),
       {"--json-schema", R"({"type":"object"})"}},
      {"schema missing", b().output_format(json::parse(R"({"type":"json_schema"})")).build(), {}},
      {"not json_schema",
       b().output_format(json::parse(R"({"type":"text","schema":{}})")).build(),
       {}},
      {"turns resume continue",
       b().max_turns(3).resume("abc").continue_conversation(true).build(),
       {"--max-turns", "3", "--resume", "abc", "--continue"}},
      {"settings pass through",
       b().settings("  {\"a\": 1} ").build(),
       {"--settings", "  {\"a\": 1} "}},
      {"sandbox alone",
       b().sandbox(SandboxSettings{.enabled = true}).build(),
       {"--settings", R"({"sandbox":{"enabled":true}})"}},
      {"sandbox over inline",
       b().settings(R"( {"a":1,"sandbox":{"old":true}} )")
           .sandbox(SandboxSettings{.enabled = true})
           .build(),
       {"--settings", R"({"a":1,"sandbox":{"enabled":true}})"}},
      {"sandbox with missing file",
       b().settings("/no/such/settings.json").sandbox(SandboxSettings{.enabled = false}).build(),
       {"--settings", R"({"sandbox":{"enabled":false}})"}},
      {"sandbox with non-object inline",
       b().settings("{x}").sandbox(SandboxSettings{}).build(),
       {"--settings", R"({"sandbox":{}})"}},
      {"sandbox members",
       b()
           .sandbox(SandboxSettings{
               .auto_allow_bash_if_sandboxed = true,
               .excluded_commands = std::vector<std::string>{"git"},
               .network =
                   SandboxNetworkConfig{.allow_local_binding = true, .http_proxy_port = 8080},
               .ignore_violations = SandboxIgnoreViolations{.file = std::vector<std::string>{"/x"}},
               .enable_weaker_nested_sandbox = false})
           .build(),
       {"--settings",
        R"({"sandbox":{"autoAllowBashIfSandboxed":true,"enableWeakerNestedSandbox":false,)"
        R"("excludedCommands":["git"],"ignoreViolations":{"file":["/x"]},)"
        R"("network":{"allowLocalBinding":true,"httpProxyPort":8080}}})"}},
      {"settings then dirs then partial",
       b().settings("s.json").add_dirs({"/a", "/b"}).include_partial_messages(true).build(),
       {"--settings", "s.json", "--add-dir", "/a", "--add-dir", "/b",
        "--include-partial-messages"}},
      {"fork", b().fork_session(true).build(), {"--fork-session"}},
      {"agents",
       b()
           .agents(std::map<std::string, AgentDefinition>{
               {"rev", {"reviews", "look", std::vector<std::string>{"Read"}, AgentModel::Haiku}},
               {"w", {"writes", "go", std::nullopt, std::nullopt}}})
           .build(),
       {"--agents",
        R"({"rev":{"description":"reviews","prompt":"look","tools":["Read"],"model":"haiku"},)"
        R"("w":{"description":"writes","prompt":"go"}})"}},
      {"agents empty", b().agents(std::map<std::string, AgentDefinition>{}).build(), {}},
      {"setting sources",
       b().setting_sources(std::vector<SettingSource>{SettingSource::User, SettingSource::Local})
           .build(),
       {"--setting-sources", "user,local"}},
      {"setting sources empty",
       b().setting_sources(std::vector<SettingSource>{}).build(),
       {"--setting-sources", ""}},
      {"plugins",
       b().plugins({{"/p1"}, {"/p2"}}).build(),
       {"--plugin-dir", "/p1", "--plugin-dir", "/p2"}},
      {"mcp path",
       b().mcp_servers(std::filesystem::path("/m.json")).build(),
       {"--mcp-config", "/m.json"}},
      {"mcp empty map", b().mcp_servers(types::mcp::McpServerMap{}).build(), {}},
      {"extra args last",
       b().extra_args({{"debug", std::nullopt}, {"foo", "bar"}}).model("m").build(),
       {"--model", "m", "--debug", "--foo", "bar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares complete lists, so an extra argument fails the row just as a missing one does.
    EXPECT_EQ(tail(c.options), c.args);
  }
}

// Covers the branch where the settings text names a file: the file's object is the base and the
// sandbox is written over it. The same options are used twice with different file content, which
// shows that the file is read again on each build.
TEST(BuildCommand, SettingsFileMergesWithSandbox) {
  auto file = base::home_dir().value() / "settings.json";
  // The "sandbox" member is a number here, to show that the old value is replaced whatever its
  // type.
  base::testing::write_file(file, R"({"model":"x","sandbox":1})");
  auto o = ClaudeAgentOptions::builder()
               .settings(" " + file.string() + "\n")
               .sandbox(SandboxSettings{.enabled = true})
               .build();
  // The leading space and trailing newline around the path had to be trimmed for the file to open.
  // "model" survives from the file, and "sandbox" now holds the object from the options.
  EXPECT_EQ(tail(o), (Args{"--settings", R"({"model":"x","sandbox":{"enabled":true}})"}));
  // Valid JSON, but an array, so it cannot serve as a base.
  base::testing::write_file(file, "[1,2]");
  // The array is dropped without an error, leaving an object that holds the sandbox alone.
  EXPECT_EQ(tail(o), (Args{"--settings", R"({"sandbox":{"enabled":true}})"}));
}

// Pins the exact JSON for the four kinds of MCP server. The names are inserted out of alphabetical
// order, yet the output is sorted, because nlohmann::json keeps object keys in order; that makes
// the argument the same however the map was filled.
TEST(BuildCommand, McpConfigBytes) {
  // The version, the tool and its handler given here must not appear in the output, which carries
  // the name and the type "sdk".
  auto sdk = types::mcp::create_sdk_mcp_server(
      "tolva-cockpit", "0.25.1", {{"t", "d", json::object(), std::make_shared<NoopHandler>()}});
  types::mcp::McpServerMap servers;
  servers["tolva-cockpit"] = sdk;
  // Sets both optional fields, so "args" and "env" are expected in the JSON.
  servers["files"] = types::mcp::McpStdioServerConfig{
      "npx", std::vector<std::string>{"-y", "srv"}, std::map<std::string, std::string>{{"K", "V"}}};
  // The counterpart with neither optional field: the keys are left out instead of being written as
  // null or as empty containers.
  servers["bare"] = types::mcp::McpStdioServerConfig{"srv", std::nullopt, std::nullopt};
  // Headers are present here and absent from the SSE server below, so between them the two cover
  // both branches of the shared code for remote servers.
  servers["web"] = types::mcp::McpHttpServerConfig{
      "https://h", std::map<std::string, std::string>{{"Authorization", "x"}}};
  servers["events"] = types::mcp::McpSseServerConfig{"https://e", std::nullopt};
  auto o = ClaudeAgentOptions::builder().mcp_servers(servers).build();
  // The raw strings are adjacent literals that the compiler joins into one argument. Keys inside a
  // server are sorted as well, so "args" comes before "command" and "headers" before "type".
  EXPECT_EQ(tail(o),
            (Args{"--mcp-config",
                  R"({"mcpServers":{"bare":{"command":"srv","type":"stdio"},)"
                  R"("events":{"type":"sse","url":"https://e"},)"
                  R"("files":{"args":["-y","srv"],"command":"npx","env":{"K":"V"},"type":"stdio"},)"
                  R"("tolva-cockpit":{"name":"tolva-cockpit","type":"sdk"},)"
                  R"("web":{"headers":{"Authorization":"x"},"type":"http","url":"https://h"}}})"}));
}

// Fixes the order of the flags when many options are set at once. The setters run in the reverse
// of the expected order, apart from cwd and env at the end, so the order can come from
// build_command alone and not from the sequence of calls. A new option needs a setter here and its
// arguments at the matching place in the expected list.
TEST(BuildCommand, AllRowsInOrder) {
  // cwd and env are set as well, but have no counterpart in the expected list, since they do not
  // become arguments. The settings text "s" comes out unchanged because no sandbox is set, so no
  // file of that name is looked for. The agent has a description and a prompt but no tools or
  // model, so its JSON has two keys.
  auto o = ClaudeAgentOptions::builder()
               .extra_args({{"x", std::nullopt}})
               .mcp_servers(std::filesystem::path("/m"))
               .plugins({{"/p"}})
               .setting_sources(std::vector<SettingSource>{SettingSource::Project})
               .agents(std::map<std::string, AgentDefinition>{{"a", {"d", "p"}}})
               .fork_session(true)
               .include_partial_messages(true)
               .add_dirs({"/d"})
               .settings("s")
               .continue_conversation(true)
               .resume("r")
               .max_turns(2)
               .output_format(json::parse(R"({"type":"json_schema","schema":true})"))
               .permission_prompt_tool("pt")
               .max_thinking_tokens(9)
               .max_budget_usd(1.5)
               .betas({SdkBeta::Context1m20250807})
               .fallback_model("f")
               .model("m")
               .disallowed_tools({"D"})
               .allowed_tools({"A"})
               .permission_mode(PermissionMode::Plan)
               .tools(ToolsPreset{})
               .system_prompt(std::string("sp"))
               .cwd("/ignored")
               .env({{"E", "1"}})
               .build();
  // Compares the whole command, prefix included, instead of going through tail(). ElementsAreArray
  // checks both order and length. The schema is the bare value true, which shows that it need not
  // be an object, and the extra argument comes last as a switch without a value.
  EXPECT_THAT(build_command(o, StreamingPrompt{}),
              ::testing::ElementsAreArray(Args{"--output-format",
                                               "stream-json",
                                               "--verbose",
                                               "--input-format",
                                               "stream-json",
                                               "--system-prompt",
                                               "sp",
                                               "--tools",
                                               "default",
                                               "--permission-mode",
                                               "plan",
                                               "--allowedTools",
                                               "A",
                                               "--disallowedTools",
                                               "D",
                                               "--model",
                                               "m",
                                               "--fallback-model",
                                               "f",
                                               "--betas",
                                               "context-1m-2025-08-07",
                                               "--max-budget-usd",
                                               "1.5",
                                               "--max-thinking-tokens",
                                               "9",
                                               "--permission-prompt-tool",
                                               "pt",
                                               "--json-schema",
                                               "true",
                                               "--max-turns",
                                               "2",
                                               "--resume",
                                               "r",
                                               "--continue",
                                               "--settings",
                                               "s",
                                               "--add-dir",
                                               "/d",
                                               "--include-partial-messages",
                                               "--fork-session",
                                               "--agents",
                                               R"({"a":{"description":"d","prompt":"p"}})",
                                               "--setting-sources",
                                               "project",
                                               "--plugin-dir",
                                               "/p",
                                               "--mcp-config",
                                               "/m",
                                               "--x"}));
}

}  // namespace
}  // namespace tembrik::internal
