#pragma once
// Tool: what a tool served to an agent implements, its result and its definition.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolva_core::agent {

// What a tool that ran hands back. The cockpit tools always succeed with the whole answer in
// `output`; a failure the agent must see as one is thrown from execute instead.
struct ToolResult {
  std::string text;  // left empty by every cockpit tool; no host reads it
  std::string output;
  std::optional<std::string> error;
  bool success = false;

  // The text a host shows for a failed result: the trimmed error, a line break and the trimmed
  // output, whichever of the two are not empty, and a fixed sentence when both are. Never empty.
  std::string failure_text() const;
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

// A tool as a function definition: the kind "function" and the tool's three describing values.
struct ToolDefinition {
  std::string kind = "function";
  FunctionDefinition function;
};

// A tool an agent may call, through the MCP server or a headless run's in-process server (the
// cockpit tools are the ones there are). Implementations are immutable once built and are shared
// between threads; execute may run on several threads at once. execute throws base::Error for a
// failure the caller must report as one.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // A new copy of the argument schema on every call.
  virtual nlohmann::json parameters_schema() const = 0;
  virtual ToolResult execute(const nlohmann::json& arguments) const = 0;

  ToolDefinition definition() const;
};

}  // namespace tolva_core::agent
