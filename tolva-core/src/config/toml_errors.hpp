#pragma once
// The reading errors of Tolva's TOML files, in the same words as its JSON records use.

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace tolva_core::config {

// Throws base::Error with `message` and " at line L column C" of the node.
[[noreturn]] void toml_fail(const toml::node& node, std::string_view message);

// What a node holds, as "invalid type" names it: "integer `5`", "string \"x\"", "map"...
std::string toml_unexpected(const toml::node& node);

// Throws "invalid type: <what the node holds>, expected <expected>" at the node.
[[noreturn]] void toml_invalid_type(const toml::node& node, std::string_view expected);

}  // namespace tolva_core::config
