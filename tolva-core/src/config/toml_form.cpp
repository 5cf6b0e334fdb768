/*
 * Converts Config to and from TOML text. Reading parses the whole text into a toml++ table, looks
 * up the known keys and hands each node found to a typed reader, which returns the value or throws
 * with the node's position. Writing goes the other way through one line buffer in a fixed order.
 * Top-level entries come before the first table header, because TOML counts a key after a header
 * as part of that table.
 */
#include "tolva-core/src/config/toml_form.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/src/error.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/toml_errors.hpp"

namespace tolva_core::config {
namespace {

// ---- Reading ---------------------------------------------------------------------------------

const toml::table& read_table(const toml::node& node, std::string_view expected) {
  // The reference points into the parsed document and is valid only as long as that document
  // lives.
  if (auto t = node.as_table()) return *t;
  toml_invalid_type(node, expected);
}

std::string read_string(const toml::node& node, std::string_view expected = "a string") {
  if (auto s = node.as_string()) return s->get();
  toml_invalid_type(node, expected);
}

bool read_bool(const toml::node& node) {
  if (auto b = node.as_boolean()) return b->get();
  toml_invalid_type(node, "a boolean");
}

// The name in the messages is chosen by width alone: four bytes give u32, any other size u64.
template <class U>
U read_unsigned(const toml::node& node) {
  constexpr std::string_view name = sizeof(U) == 4 ? "u32" : "u64";
  auto i = node.as_integer();
  if (!i) toml_invalid_type(node, name);
  int64_t v = i->get();
  // TOML integers arrive as signed 64-bit values, so the sign is tested before the cast; otherwise
  // -1 would turn into 18446744073709551615 and pass as a u64. For u32, 4294967295 passes and
  // 4294967296 fails; for u64 only the sign can fail.
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) {
    toml_fail(node, fmt::format("invalid value: integer `{}`, expected {}", v, name));
  }
  return static_cast<U>(v);
}

// The first element of the wrong kind ends the read, and the error carries that element's
// position, not the array's. `element` is the wording for what was expected of it.
std::vector<std::string> read_strings(const toml::node& node,
                                      std::string_view element = "a string") {
  auto array = node.as_array();
  if (!array) toml_invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& item : *array) out.push_back(read_string(item, element));
  return out;
}

AgentConfig read_agent(const toml::table& table) {
  // The limits start unset instead of with the struct's defaults, so a table without
  // max_iterations means no value, not 25.
  AgentConfig out{.max_iterations = std::nullopt,
                  .max_total_tokens = std::nullopt,
                  .timeout_secs = std::nullopt};
  if (auto n = table.get("max_iterations")) out.max_iterations = read_unsigned<uint32_t>(*n);
  if (auto n = table.get("max_total_tokens")) out.max_total_tokens = read_unsigned<uint32_t>(*n);
  if (auto n = table.get("timeout_secs")) out.timeout_secs = read_unsigned<uint64_t>(*n);
  // The nodes of the required keys are kept so that their absence is tested only after every
  // present value has been read. A value of the wrong kind is therefore reported ahead of a
  // missing key.
  auto continue_on_error = table.get("continue_on_error");
  if (continue_on_error) out.continue_on_error = read_bool(*continue_on_error);
  auto initial_tool_choice = table.get("initial_tool_choice");
  if (initial_tool_choice) out.initial_tool_choice = read_string(*initial_tool_choice);
  auto emit_events = table.get("emit_events");
  if (emit_events) out.emit_events = read_bool(*emit_events);
  // Inside a present table these three have no defaults, and the first one missing is named.
  if (!continue_on_error) toml_fail(table, "missing field `continue_on_error`");
  if (!initial_tool_choice) toml_fail(table, "missing field `initial_tool_choice`");
  if (!emit_events) toml_fail(table, "missing field `emit_events`");
  return out;
}

// An absent key keeps the default ClaudeCodeConfig gives it, so an empty table is valid here,
// unlike in read_agent.
ClaudeCodeConfig read_claude_code(const toml::table& table) {
  ClaudeCodeConfig out;
  if (auto n = table.get("cli_path")) out.cli_path = read_string(*n);
  if (auto n = table.get("permission_mode")) out.permission_mode = read_string(*n);
  if (auto n = table.get("max_thinking_tokens")) {
    out.max_thinking_tokens = read_unsigned<uint32_t>(*n);
  }
  if (auto n = table.get("allowed_tools")) out.allowed_tools = read_strings(*n);
  if (auto n = table.get("disallowed_tools")) out.disallowed_tools = read_strings(*n);
  if (auto n = table.get("model")) out.model = read_string(*n);
  if (auto n = table.get("profile")) out.profile = read_string(*n);
  return out;
}

// ---- Writing ---------------------------------------------------------------------------------

bool is_bare_key(std::string_view key) {
  // An empty key is legal in TOML only when quoted. Bytes outside ASCII fail the test below too,
  // so my-proj stays bare while /work/p and ключ are quoted.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string. Text that is not UTF-8 is made so, since the file must read back.
std::string toml_string(std::string_view raw) {
  std::string text = base::lossy_utf8(raw);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string key(std::string_view k) { return is_bare_key(k) ? std::string(k) : toml_string(k); }

// Rejects bad bytes instead of letting toml_string replace them, since a path with replaced bytes
// would name a different file. Binding native() to a std::string relies on a platform whose paths
// are char strings, as on POSIX.
std::string path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!base::is_valid_utf8(text)) throw base::Error("path contains invalid UTF-8 characters");
  return text;
}

// Two or more elements go one a line, indented four blanks, each followed by a comma.
std::string array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + toml_string(items[0]) + "]";
  std::string out = "[\n";
  // TOML allows a comma after the last element of an array, so the last one needs no special case.
  for (const auto& item : items) out += "    " + toml_string(item) + ",\n";
  out += "]";
  return out;
}

// Collects the output line by line. take() moves the buffer out, so it has to be the last call.
class Lines {
 public:
  void line(std::string_view text) {
    out_ += text;
    out_ += '\n';
  }
  // Only the key is quoted here; the value must already be valid TOML, such as a number, an array
  // or the result of toml_string.
  void entry(std::string_view k, std::string_view value) {
    line(key(k) + " = " + std::string(value));
  }
  // The name is treated as one key: a dotted a.b would become a quoted name, not a nested table.
  void table(std::string_view name) {
    line("");
    line("[" + key(name) + "]");
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

Config config_from_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view("config.toml"));
  } catch (const toml::parse_error& e) {
    // Syntax errors are rethrown as base::Error with the same position suffix as toml_fail, so
    // callers catch one type for both kinds of fault.
    const auto& begin = e.source().begin;
    throw base::Error(
        fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column));
  }
  Config out;
  // Without the table the defaults of Config stay, limits included; a present table replaces the
  // whole struct.
  if (auto n = doc.get("agent")) out.agent = read_agent(read_table(*n, "struct AgentConfig"));
  if (auto n = doc.get("project_root")) out.project_root = read_string(*n, "path string");
  if (auto n = doc.get("known_projects")) {
    for (auto& p : read_strings(*n, "path string")) out.known_projects.emplace_back(std::move(p));
  }
  if (auto n = doc.get("claude_code")) {
    out.claude_code = read_claude_code(read_table(*n, "struct ClaudeCodeConfig"));
  }
  if (auto n = doc.get("agent_commands")) {
    // The parser already rejects a key defined twice in one table, so emplace never meets a
    // duplicate here.
    for (auto&& [k, v] : read_table(*n, "a map")) {
      out.agent_commands.emplace(std::string(k.str()), read_string(v));
    }
  }
  return out;
}

std::string config_to_toml(const Config& config) {
  Lines w;
  if (config.project_root) w.entry("project_root", toml_string(path_text(*config.project_root)));
  std::vector<std::string> known;
  for (const auto& p : config.known_projects) known.push_back(path_text(p));
  // Written even when empty, so there is always a line ahead of the blank one that opens the first
  // table.
  w.entry("known_projects", array(known));

  const AgentConfig& a = config.agent;
  w.table("agent");
  // TOML has no null, so an unset limit is left out and read_agent reads its absence as unset. The
  // three entries after the limits are written every time because read_agent requires them.
  if (a.max_iterations) w.entry("max_iterations", std::to_string(*a.max_iterations));
  if (a.max_total_tokens) w.entry("max_total_tokens", std::to_string(*a.max_total_tokens));
  if (a.timeout_secs) w.entry("timeout_secs", std::to_string(*a.timeout_secs));
  w.entry("continue_on_error", a.continue_on_error ? "true" : "false");
  w.entry("initial_tool_choice", toml_string(a.initial_tool_choice));
  w.entry("emit_events", a.emit_events ? "true" : "false");

  // An unset section must leave out its header as well, since a bare [claude_code] reads back as a
  // section that is set.
  if (const auto& c = config.claude_code) {
    w.table("claude_code");
    if (c->cli_path) w.entry("cli_path", toml_string(*c->cli_path));
    w.entry("permission_mode", toml_string(c->permission_mode));
    if (c->max_thinking_tokens) {
      w.entry("max_thinking_tokens", std::to_string(*c->max_thinking_tokens));
    }
    w.entry("allowed_tools", array(c->allowed_tools));
    w.entry("disallowed_tools", array(c->disallowed_tools));
    if (c->model) w.entry("model", toml_string(*c->model));
    if (c->profile) w.entry("profile", toml_string(*c->profile));
  }

  w.table("agent_commands");
  for (const auto& [project, command] : config.agent_commands)
    w.entry(project, toml_string(command));
  return w.take();
}

}  // namespace tolva_core::config
