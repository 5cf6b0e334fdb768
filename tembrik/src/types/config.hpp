/*
 * Holds the settings of one client session as plain data, with a builder that fills them field by
 * field. The builder owns one options record, each setter overwrites one field of it and returns
 * the builder for chaining, and build() hands out a copy. Optional fields keep "not set" apart
 * from zero, false or empty, while plain vectors, maps and flags have no such third state. The
 * enums pair with to_string functions that depend on the order of their enumerators.
 */
#pragma once
// ClaudeAgentOptions: how one client session of the agent CLI runs, and its builder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tembrik/src/types/efficiency.hpp"
#include "tembrik/src/types/hooks.hpp"
#include "tembrik/src/types/mcp.hpp"
#include "tembrik/src/types/plugin.hpp"

namespace tembrik::types::config {

// The argument builder does not look into the preset records.
struct ToolsPreset {
  std::string type = "preset";
  std::string preset = "claude_code";
};
using Tools = std::variant<std::vector<std::string>, ToolsPreset>;

// Unlike ToolsPreset it can carry extra text; append stays absent unless set, which differs from
// an empty string.
struct SystemPromptPreset {
  std::string type = "preset";
  std::string preset = "claude_code";
  std::optional<std::string> append;
};
using SystemPrompt = std::variant<std::string, SystemPromptPreset>;

// The values run from 0 without gaps and serve as indexes into the name table of to_string, so a
// new enumerator needs a new name at the same position. The same holds for SettingSource and
// AgentModel below.
enum class PermissionMode { Default, AcceptEdits, Plan, BypassPermissions };
std::string_view to_string(PermissionMode mode);

// With a single enumerator, to_string ignores its argument; a second one would need a real choice
// there.
enum class SdkBeta { Context1m20250807 };
std::string_view to_string(SdkBeta beta);

enum class SettingSource { User, Project, Local };
std::string_view to_string(SettingSource source);

enum class AgentModel { Sonnet, Opus, Haiku, Inherit };
std::string_view to_string(AgentModel model);

// It carries no name of its own: in ClaudeAgentOptions::agents the map key is the name. Absent
// tools and an empty tools list are different values.
struct AgentDefinition {
  std::string description;
  std::string prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<AgentModel> model;
};

struct SandboxNetworkConfig {
  std::optional<std::vector<std::string>> allow_unix_sockets;
  std::optional<bool> allow_all_unix_sockets;
  std::optional<bool> allow_local_binding;
  // A 16-bit port limits the range to 0 through 65535, and absent is distinct from port 0.
  std::optional<uint16_t> http_proxy_port;
  std::optional<uint16_t> socks_proxy_port;
};

struct SandboxIgnoreViolations {
  std::optional<std::vector<std::string>> file;
  std::optional<std::vector<std::string>> network;
};

// Every member is optional, so each switch has three states: true, false and left out.
// sandbox_to_json writes the first two and omits the third, so a new member must also be added
// there to reach the JSON.
struct SandboxSettings {
  std::optional<bool> enabled;
  std::optional<bool> auto_allow_bash_if_sandboxed;
  std::optional<std::vector<std::string>> excluded_commands;
  std::optional<bool> allow_unsandboxed_commands;
  std::optional<SandboxNetworkConfig> network;
  std::optional<SandboxIgnoreViolations> ignore_violations;
  std::optional<bool> enable_weaker_nested_sandbox;
};

// The sandbox as its settings object (absent members left out).
nlohmann::json sandbox_to_json(const SandboxSettings& sandbox);

// Called with each line the CLI writes to standard error, from another thread.
using StderrCallback = std::shared_ptr<const std::function<void(const std::string&)>>;

// Declared ahead because ClaudeAgentOptions::builder() returns this type, while the builder holds
// a complete ClaudeAgentOptions by value and so has to be defined after it.
class ClaudeAgentOptionsBuilder;

// The settings of one client session. Every field is public; the builder is the usual way in.
struct ClaudeAgentOptions {
  // Absent, an empty list and a preset are three different settings here, whereas allowed_tools
  // below cannot tell an empty list from one never set.
  std::optional<Tools> tools;
  std::vector<std::string> allowed_tools;
  std::optional<SystemPrompt> system_prompt;
  mcp::McpServers mcp_servers;
  std::optional<PermissionMode> permission_mode;
  bool continue_conversation = false;
  std::optional<std::string> resume;
  std::optional<uint32_t> max_turns;
  std::vector<std::string> disallowed_tools;
  std::optional<std::string> model;
  std::optional<std::string> fallback_model;
  std::vector<SdkBeta> betas;
  std::optional<double> max_budget_usd;
  std::optional<uint32_t> max_thinking_tokens;
  std::optional<std::string> permission_prompt_tool;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> cli_path;
  std::optional<std::string> settings;  // inline JSON or a file path
  std::vector<std::filesystem::path> add_dirs;
  std::map<std::string, std::string> env;
  std::map<std::string, std::optional<std::string>> extra_args;  // flag without "--", value
  std::optional<size_t> max_buffer_size;
  // Copying the options, as build() does, shares one callback object instead of duplicating the
  // function. A default-constructed pointer is null and means no callback.
  StderrCallback stderr_callback;
  // Absent and empty tables are distinct values, a difference that efficiency::merge_hooks
  // preserves when it has nothing to add.
  std::optional<hooks::HookTable> hooks;
  std::optional<efficiency::EfficiencyConfig> efficiency;
  bool include_partial_messages = false;
  bool fork_session = false;
  std::optional<std::map<std::string, AgentDefinition>> agents;
  std::optional<std::vector<SettingSource>> setting_sources;
  std::optional<SandboxSettings> sandbox;
  std::vector<plugin::SdkPluginConfig> plugins;
  std::optional<nlohmann::json> output_format;
  bool enable_file_checkpointing = false;
  bool skip_version_check = false;

  static ClaudeAgentOptionsBuilder builder();
};

// One setter per field, named after it; build() yields the record with every other field at its
// default.
class ClaudeAgentOptionsBuilder {
 public:
// decltype ties the parameter to the field's declared type, so changing a field's type changes its
// setter too. The value is taken by copy and moved in, so a caller's temporary is not copied;
// setting a list or map again replaces it and does not append.
#define TEMBRIK_SETTER(field)                                                   \
  ClaudeAgentOptionsBuilder& field(decltype(ClaudeAgentOptions::field) value) { \
    options_.field = std::move(value);                                          \
    return *this;                                                               \
  }
  // A field added to ClaudeAgentOptions gets a setter only if it is also listed here.
  TEMBRIK_SETTER(tools)
  TEMBRIK_SETTER(allowed_tools)
  TEMBRIK_SETTER(system_prompt)
  TEMBRIK_SETTER(mcp_servers)
  TEMBRIK_SETTER(permission_mode)
  TEMBRIK_SETTER(continue_conversation)
  TEMBRIK_SETTER(resume)
  TEMBRIK_SETTER(max_turns)
  TEMBRIK_SETTER(disallowed_tools)
  TEMBRIK_SETTER(model)
  TEMBRIK_SETTER(fallback_model)
  TEMBRIK_SETTER(betas)
  TEMBRIK_SETTER(max_budget_usd)
  TEMBRIK_SETTER(max_thinking_tokens)
  TEMBRIK_SETTER(permission_prompt_tool)
  TEMBRIK_SETTER(cwd)
  TEMBRIK_SETTER(cli_path)
  TEMBRIK_SETTER(settings)
  TEMBRIK_SETTER(add_dirs)
  TEMBRIK_SETTER(env)
  TEMBRIK_SETTER(extra_args)
  TEMBRIK_SETTER(max_buffer_size)
  TEMBRIK_SETTER(stderr_callback)
  TEMBRIK_SETTER(hooks)
  TEMBRIK_SETTER(efficiency)
  TEMBRIK_SETTER(include_partial_messages)
  TEMBRIK_SETTER(fork_session)
  TEMBRIK_SETTER(agents)
  TEMBRIK_SETTER(setting_sources)
  TEMBRIK_SETTER(sandbox)
  TEMBRIK_SETTER(plugins)
  TEMBRIK_SETTER(output_format)
  TEMBRIK_SETTER(enable_file_checkpointing)
  TEMBRIK_SETTER(skip_version_check)
#undef TEMBRIK_SETTER

  ClaudeAgentOptions build() const { return options_; }

 private:
  // Since build() copies this record and leaves it in place, one builder can yield several records
  // and be changed between them.
  ClaudeAgentOptions options_;
};

// Defined here because the builder type is complete only now, and inline so that several source
// files can include the header.
inline ClaudeAgentOptionsBuilder ClaudeAgentOptions::builder() { return {}; }

}  // namespace tembrik::types::config
