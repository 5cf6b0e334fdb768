/*
 * Turns a TOML node and a complaint into a thrown base::Error that ends in the node's source
 * position. The type-mismatch thrower first words what the node holds, then hands the whole
 * sentence to the general thrower, so callers supply only what they expected.
 */
#include "tolva-core/src/config/toml_errors.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/src/error.hpp"
#include "base/src/json_writer.hpp"

namespace tolva_core::config {

void toml_fail(const toml::node& node, std::string_view message) {
  const auto& begin = node.source().begin;
  throw base::Error(fmt::format("{} at line {} column {}", message, begin.line, begin.column));
}

std::string toml_unexpected(const toml::node& node) {
  if (auto v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (auto v = node.as_floating_point()) {
    double d = v->get();
    // NaN and the infinities get fixed words before format_f64 is reached; 1.5 goes on to it and
    // gives "floating point `1.5`".
    if (std::isnan(d)) return "floating point `NaN`";
    if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
    return fmt::format("floating point `{}`", base::format_f64(d));
  }
  if (auto v = node.as_boolean()) return fmt::format("boolean `{}`", v->get() ? "true" : "false");
  if (auto v = node.as_string()) return "string " + base::debug_quote(v->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  if (node.is_date()) return "date";
  if (node.is_time()) return "time";
  // A parsed node that passed none of the tests above can only be a date-time.
  return "datetime";
}

void toml_invalid_type(const toml::node& node, std::string_view expected) {
  toml_fail(node, fmt::format("invalid type: {}, expected {}", toml_unexpected(node), expected));
}

}  // namespace tolva_core::config
