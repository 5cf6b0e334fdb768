#pragma once
// Changes to the global configuration file that keep what other Tolva processes saved there, and
// the configuration in memory brought up to date with that file.

#include <filesystem>
#include <functional>

#include "tolva-core/src/config/config.hpp"
#include "tolva-desktop/src/app/app_state.hpp"

namespace tolva_desktop::commands {

// One edit of a configuration; answers whether it changed anything. It may run more than once
// (on the value in memory, on the file as it is now, and again after a failed save), so it keeps
// what it needs by value.
using ConfigChange = std::function<bool(tolva_core::config::Config&)>;

// Creates the folder that holds `file` and its missing parents; throws "Failed to create config
// directory: ..." over the system error.
void create_config_parent(const std::filesystem::path& file);

// Applies `change` to the configuration in memory, then to ~/.tolva/config.toml as the file is
// now (Config::update: under the file's lock, so a change another window saved meanwhile stays),
// and takes what the file then holds as the configuration in memory. The caller holds `slot.mu`.
// Nothing is written when the change leaves the file as it is. A file that cannot be read fails
// the call with "Failed to save config" and nothing is written; a failed save leaves the change
// in memory, and the next save applies it to the file again. Returns what `change` answered for
// the file.
bool change_global_config(app::AppState::ConfigSlot& slot, ConfigChange change);

// As change_global_config for the file at `path`, with the errors as Config::update throws them
// and no lines on standard error.
bool update_config_file(app::AppState::ConfigSlot& slot, const std::filesystem::path& path,
                        ConfigChange change);

// Brings the configuration in memory up to date with the global file, which another window may
// have saved to; the edits whose save failed are applied to it again. Only a configuration that
// came from the file is refreshed (before `initialize` the defaults stay), and a file that cannot
// be read now leaves memory as it is. The caller holds `slot.mu`.
void refresh_global_config(app::AppState::ConfigSlot& slot);

}  // namespace tolva_desktop::commands
