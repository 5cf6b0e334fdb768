/*
 * Derives two things from a tool's own values: the text shown for a failed result, and a function
 * definition filled from the virtual describing methods.
 */
#include "tolva-core/src/agent/tool.hpp"

#include "base/src/unicode.hpp"

namespace tolva_core::agent {

std::string ToolResult::failure_text() const {
  // Trimming comes before the tests for emptiness, so an error of nothing but white space counts
  // as none.
  std::string e = error ? base::trim(*error) : std::string();
  std::string o = base::trim(output);
  if (!e.empty() && !o.empty()) return e + "\n" + o;
  if (!e.empty()) return e;
  if (!o.empty()) return o;
  return "the tool reported failure without saying why";
}

ToolDefinition Tool::definition() const {
  return ToolDefinition{.function = {.name = name(),
                                     .description = description(),
                                     .parameters = parameters_schema()}};
}

}  // namespace tolva_core::agent
