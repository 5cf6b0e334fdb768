#pragma once
// The TOML form of Config: the reading rules over toml++ and the fixed layout that save writes.

#include <string>
#include <string_view>

#include "tolva-core/src/config/config.hpp"

namespace tolva_core::config {

// Reads config.toml's text. Unknown keys are skipped at every level; a missing required key of
// [agent], a value of the wrong kind or an integer out of range throws base::Error with a
// message that ends in " at line L column C". An empty text is the default Config.
Config config_from_toml(std::string_view text);

// The file's text in its fixed layout: top-level keys, [agent], [claude_code] when set,
// [agent_commands]; every line ends with a line feed. Throws base::Error("path contains invalid
// UTF-8 characters") for a stored path that is not UTF-8.
std::string config_to_toml(const Config& config);

}  // namespace tolva_core::config
