#pragma once
// change_global_config: one change to the loaded configuration, saved to the global file.

#include <filesystem>
#include <functional>

#include "tolva-core/src/config/config.hpp"

namespace tolva_desktop::commands {

// Creates the folder that holds `file` and its missing parents; throws "Failed to create config
// directory: ..." over the system error.
void create_config_parent(const std::filesystem::path& file);

// Applies `change` to `config` (the loaded configuration; the caller holds its lock across the
// call) and saves it to ~/.tolva/config.toml. `change` answers whether it changed anything; an
// unchanged value is not saved. A value that never came from the file (before `initialize`, or
// after it failed) is not saved over the user's settings: the file is loaded, the change applied
// to what it holds, and that becomes `config`; a file that cannot be read fails the call with
// "Failed to save config" and nothing is written. A failed save leaves the change in memory.
// Returns what `change` answered for the value that was saved.
bool change_global_config(tolva_core::config::Config& config,
                          const std::function<bool(tolva_core::config::Config&)>& change);

}  // namespace tolva_desktop::commands
