/*
 * Applies one change to the configuration in memory and saves it to the global file. Whether
 * `source` is set decides the path: a value with a source is saved directly, while one without is
 * first replaced by the file's own value with the change applied. Errors pass through with a text
 * naming the failed step.
 */
#include "tolva-desktop/src/commands/config_save.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/src/error.hpp"
#include "base/src/files.hpp"

namespace tolva_desktop::commands {
namespace fs = std::filesystem;

void create_config_parent(const fs::path& file) {
  fs::path parent = file.parent_path();
  // A bare file name such as `config.toml` has no parent, so there is nothing to create.
  if (parent.empty()) return;
  if (std::error_code ec = base::create_private_dirs(parent)) {
    throw base::Error(base::os_error_text(ec.value())).context("Failed to create config directory");
  }
}

bool change_global_config(tolva_core::config::Config& config,
                          const std::function<bool(tolva_core::config::Config&)>& change) {
  using tolva_core::config::Config;
  bool changed = change(config);
  // Only a value that came from the file can be trusted to hold all of it.
  if (!changed && config.source) return false;

  fs::path path;
  try {
    path = Config::global_config_path();
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to get config path");
  }
  create_config_parent(path);
  if (!config.source) {
    try {
      Config stored = Config::load(path);
      // Runs `change` a second time, now on the file's value, so `change` must be repeatable; this
      // answer replaces the first.
      changed = change(stored);
      config = std::move(stored);
    } catch (base::Error& e) {
      throw std::move(e).context("Failed to save config");
    }
    if (!changed) return false;
  }
  fmt::print(stderr, "💾 Saving config to: {}\n", base::debug_quote(path));
  try {
    config.save(path);
  } catch (base::Error& e) {
    throw std::move(e).context("Failed to save config");
  }
  fmt::print(stderr, "✅ Config saved successfully\n");
  return true;
}

}  // namespace tolva_desktop::commands
