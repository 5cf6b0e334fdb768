#include "tolva-desktop/src/commands/support/config_save.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"

namespace tolva_desktop::commands {
namespace fs = std::filesystem;
using tolva_core::config::Config;

void create_config_parent(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return;
  if (std::error_code ec = base::create_private_dirs(parent)) {
    throw base::Error(base::os_error_text(ec.value())).context("Failed to create config directory");
  }
}

namespace {

fs::path global_path() {
  try {
    return Config::global_config_path();
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to get config path");
  }
}

// Applies the edits whose save failed, then `change`, to `config`; true when any changed it.
bool replay(app::AppState::ConfigSlot& slot, const ConfigChange& change, Config& config) {
  bool changed = false;
  for (const ConfigChange& earlier : slot.unsaved) changed = earlier(config) || changed;
  return change(config) || changed;
}

// The edit applied to the file under its lock; `before_write` runs just before the file is
// written. The value in memory becomes the file's.
bool update_file(app::AppState::ConfigSlot& slot, const fs::path& path, ConfigChange change,
                 const std::function<void()>& before_write) {
  change(slot.value);  // memory first: it keeps the change when the save fails
  try {
    bool changed = false;
    tolva_core::config::ConfigUpdate updated = Config::update(path, [&](Config& file) {
      changed = replay(slot, change, file);
      if (changed && before_write) before_write();
      return changed;
    });
    slot.value = std::move(updated.config);
    slot.unsaved.clear();
    return changed;
  } catch (const std::exception&) {
    slot.unsaved.push_back(std::move(change));
    throw;
  }
}

}  // namespace

bool update_config_file(app::AppState::ConfigSlot& slot, const fs::path& path,
                        ConfigChange change) {
  return update_file(slot, path, std::move(change), {});
}

bool change_global_config(app::AppState::ConfigSlot& slot, ConfigChange change) {
  fs::path path;
  try {
    path = global_path();
    create_config_parent(path);
  } catch (const std::exception&) {
    change(slot.value);
    slot.unsaved.push_back(std::move(change));
    throw;
  }
  bool changed = false;
  try {
    changed = update_file(slot, path, std::move(change), [&path] {
      fmt::print(stderr, "💾 Saving config to: {}\n", base::debug_quote(path));
    });
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to save config");
  }
  if (changed) fmt::print(stderr, "✅ Config saved successfully\n");
  return changed;
}

void refresh_global_config(app::AppState::ConfigSlot& slot) {
  if (!slot.value.source) return;
  try {
    Config now = Config::load(Config::global_config_path());
    for (const ConfigChange& earlier : slot.unsaved) earlier(now);
    slot.value = std::move(now);
  } catch (const std::exception&) {
    // Unreadable now: what memory holds is the best there is.
  }
}

}  // namespace tolva_desktop::commands
