/*
 * Translates the agent options into the argument list of the CLI. build_command walks the options
 * in a fixed order and appends a flag, with a value where it takes one, for those that are set;
 * the helpers above it render lists, settings, agents, MCP servers and budgets as text. Settings
 * that cannot be read as a JSON object fall back to an empty one when a sandbox has to be merged
 * in. The working directory and environment in the options are not read here.
 */
#include "tembrik/src/internal/command_line.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"

namespace tembrik::internal {
namespace {

using nlohmann::json;
using types::config::ClaudeAgentOptions;

std::string display(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

// Separates items with commas and does no escaping, so an item containing a comma is
// indistinguishable from two. An empty list gives an empty string.
template <class T, class F>
std::string join(const std::vector<T>& items, F&& text) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += text(items[i]);
  }
  return out;
}

// The settings base object: inline JSON or the file the text names; empty when neither reads as
// a JSON object.
json settings_base(const std::optional<std::string>& settings) {
  if (!settings) return json::object();
  std::string text = base::trim(*settings);
  std::string content;
  // The outer braces alone decide between inline JSON and a file name. The text "{x}" therefore
  // counts as inline and then fails to parse, rather than being opened as a file.
  if (!text.empty() && text.front() == '{' && text.back() == '}') {
    content = text;
  } else {
    std::ifstream in(text, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream buf;
    buf << in.rdbuf();
    content = buf.str();
  }
  // With exceptions off, malformed input gives a discarded value, which is not an object. The one
  // check below thus covers broken JSON as well as arrays and scalars.
  json parsed = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return json::object();
  return parsed;
}

// Without a sandbox the settings text passes through verbatim, spaces included, and no file is
// read. That path dereferences the settings, so a caller must make sure that settings or sandbox
// is set.
std::string settings_text(const ClaudeAgentOptions& o) {
  if (!o.sandbox) return *o.settings;
  json base = settings_base(o.settings);
  // Replaces an existing "sandbox" member whole instead of merging into it; other members of the
  // base stay.
  base["sandbox"] = types::config::sandbox_to_json(*o.sandbox);
  return base::to_compact_json(base);
}

// Agent definitions keep their declared field order.
std::string agents_text(const std::map<std::string, types::config::AgentDefinition>& agents) {
  // Written by hand because nlohmann::json sorts object keys, which would put "model" before
  // "prompt".
  base::JsonWriter w(false);
  w.begin_object();
  for (const auto& [name, a] : agents) {
    w.key(name);
    w.begin_object();
    w.key("description");
    w.string(a.description);
    w.key("prompt");
    w.string(a.prompt);
    // Absent tools leave the key out, whereas a present but empty list is written as an empty
    // array.
    if (a.tools) {
      w.key("tools");
      w.begin_array();
      for (const auto& t : *a.tools) w.string(t);
      w.end_array();
    }
    if (a.model) {
      w.key("model");
      w.string(types::config::to_string(*a.model));
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

json server_json(const types::mcp::McpServerConfig& config) {
  using namespace types::mcp;  // NOLINT
  if (const auto* s = std::get_if<McpStdioServerConfig>(&config)) {
    json out = {{"command", s->command}, {"type", "stdio"}};
    if (s->args) out["args"] = *s->args;
    if (s->env) out["env"] = *s->env;
    return out;
  }
  // The SSE and HTTP records share their url and headers fields, so one generic lambda serves both
  // and just the type text differs.
  auto remote = [](const auto& r, const char* type) {
    json out = {{"type", type}, {"url", r.url}};
    if (r.headers) out["headers"] = *r.headers;
    return out;
  };
  if (const auto* s = std::get_if<McpSseServerConfig>(&config)) return remote(*s, "sse");
  if (const auto* s = std::get_if<McpHttpServerConfig>(&config)) return remote(*s, "http");
  // An in-process server is described by name and type alone; its tools are not part of the JSON.
  return {{"name", std::get<McpSdkServerConfig>(config).name}, {"type", "sdk"}};
}

}  // namespace

std::string format_budget(double usd) {
  char buf[512];
  // Fixed format rules out exponents, so 1e-7 becomes "0.0000001". The longest shortest-digit form
  // of a finite double needs well under 512 characters, and to_chars writes no terminator, hence
  // the end pointer below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, usd, std::chars_format::fixed);
  if (ec != std::errc()) return base::format_f64(usd);
  return std::string(buf, end);
}

std::vector<std::string> build_command(const ClaudeAgentOptions& o, const QueryPrompt& prompt) {
  using namespace types::config;  // NOLINT
  std::vector<std::string> args = {"--output-format", "stream-json", "--verbose"};
  auto add = [&](std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
  };
  // Content blocks and later messages travel as stream JSON input; a plain text prompt leaves this
  // flag out.
  if (!std::holds_alternative<TextPrompt>(prompt)) add("--input-format", "stream-json");
  if (o.system_prompt) {
    if (const auto* text = std::get_if<std::string>(&*o.system_prompt)) {
      add("--system-prompt", *text);
    } else if (const auto& append = std::get<SystemPromptPreset>(*o.system_prompt).append) {
      add("--append-system-prompt", *append);
    }
  }
  // A set but empty tool list still yields "--tools" with an empty value, unlike allowed_tools and
  // disallowed_tools, where empty means no flag.
  if (o.tools) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&*o.tools)) {
      add("--tools", join(*list, [](const std::string& s) { return s; }));
    } else {
      add("--tools", "default");
    }
  }
  auto same = [](const std::string& s) { return s; };
  if (o.permission_mode) add("--permission-mode", std::string(to_string(*o.permission_mode)));
  if (!o.allowed_tools.empty()) add("--allowedTools", join(o.allowed_tools, same));
  if (!o.disallowed_tools.empty()) add("--disallowedTools", join(o.disallowed_tools, same));
  if (o.model) add("--model", *o.model);
  if (o.fallback_model) add("--fallback-model", *o.fallback_model);
  if (!o.betas.empty()) {
    add("--betas", join(o.betas, [](SdkBeta b) { return std::string(to_string(b)); }));
  }
  if (o.max_budget_usd) add("--max-budget-usd", format_budget(*o.max_budget_usd));
  if (o.max_thinking_tokens) add("--max-thinking-tokens", std::to_string(*o.max_thinking_tokens));
  if (o.permission_prompt_tool) add("--permission-prompt-tool", *o.permission_prompt_tool);
  if (o.output_format && o.output_format->is_object()) {
    auto type = o.output_format->find("type");
    auto schema = o.output_format->find("schema");
    // Both members are needed: another type, or a missing schema, adds no flag. The schema may be
    // any JSON value, so true gives "true".
    if (type != o.output_format->end() && *type == "json_schema" &&
        schema != o.output_format->end()) {
      add("--json-schema", base::to_compact_json(*schema));
    }
  }
  if (o.max_turns) add("--max-turns", std::to_string(*o.max_turns));
  if (o.resume) add("--resume", *o.resume);
  if (o.continue_conversation) args.push_back("--continue");
  // This condition upholds what settings_text needs: when there is no sandbox, settings is
  // present.
  if (o.settings || o.sandbox) add("--settings", settings_text(o));
  for (const auto& dir : o.add_dirs) add("--add-dir", display(dir));
  if (o.include_partial_messages) args.push_back("--include-partial-messages");
  if (o.fork_session) args.push_back("--fork-session");
  if (o.agents && !o.agents->empty()) add("--agents", agents_text(*o.agents));
  if (o.setting_sources) {
    add("--setting-sources",
        join(*o.setting_sources, [](SettingSource s) { return std::string(to_string(s)); }));
  }
  for (const auto& p : o.plugins) add("--plugin-dir", display(p.path));
  if (const auto* servers = std::get_if<types::mcp::McpServerMap>(&o.mcp_servers)) {
    json all = json::object();
    for (const auto& [name, config] : *servers) all[name] = server_json(config);
    // An empty map adds no flag, while a path below is passed on without being opened.
    if (!all.empty()) add("--mcp-config", base::to_compact_json({{"mcpServers", all}}));
  } else if (const auto* path = std::get_if<std::filesystem::path>(&o.mcp_servers)) {
    add("--mcp-config", display(*path));
  }
  // Keys come without leading dashes, which are added here. A key without a value becomes a bare
  // switch, so "debug" gives "--debug".
  for (const auto& [flag, value] : o.extra_args) {
    args.push_back("--" + flag);
    if (value) args.push_back(*value);
  }
  return args;
}

}  // namespace tembrik::internal
