// Commands over the project folder: switch it, list the remembered projects, and tell the current
// one, its hints and the home folder.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/config/project_root.hpp"
#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/commands/support/config_save.hpp"
#include "tolva-desktop/src/commands/support/records.hpp"
#include "tolva-desktop/src/ipc/command.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using tolva_core::config::Config;

constexpr std::array<std::string_view, 6> kReadmeNames = {
    "README.md", "README", "README.txt", "readme.md", "Readme.md", "README.rst",
};

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

// A path's parts as a comparison sees them: repeated and trailing separators and any "." after
// the first part say nothing, so "/a/b/", "/a//b" and "/a/./b" are all "/a/b".
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// Most recently chosen first, each folder once.
void remember_project(Config& config, const fs::path& root) {
  config.project_root = root;
  auto key = parts(root);
  std::erase_if(config.known_projects, [&](const fs::path& p) { return parts(p) == key; });
  config.known_projects.insert(config.known_projects.begin(), root);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Remembers the project in memory and, best effort, in the global file as it is now, so that what
// another window saved there stays.
void persist_project(app::AppState::ConfigSlot& slot, const fs::path& root) {
  std::lock_guard lock(slot.mu);
  std::optional<fs::path> file;
  try {
    file = Config::global_config_path();
  } catch (const base::Error& e) {
    fmt::print(stderr, "⚠️ Could not resolve global config path: {}\n", e.outermost());
  }
  auto remember = [root](Config& config) {
    remember_project(config, root);
    return true;
  };
  if (!file) {
    remember(slot.value);
    return;
  }
  try {
    update_config_file(slot, *file, remember);
  } catch (const base::Error& e) {
    fmt::print(stderr, "⚠️ Failed to persist project root: {}\n", e.outermost());
  }
}

}  // namespace

void add_project_commands(ipc::CommandTable& table) {
  // The choice is made for this process first; keeping it across restarts is best effort, with a
  // warning when the file cannot be written. The change is made to the file as it is now, so the
  // settings already there are kept.
  table.add(ipc::async("set_project_root", {"path"}, [](ipc::Context& ctx, std::string path) {
    struct stat st;
    if (std::find(path.begin(), path.end(), '\0') != path.end()) {
      // The name stops at the NUL for the system, and error texts would too: show where it is.
      std::string shown;
      for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      throw base::Error("Path does not exist: " + shown);
    }
    if (::stat(path.c_str(), &st) != 0) throw base::Error("Path does not exist: " + path);
    if (!S_ISDIR(st.st_mode)) throw base::Error("Path is not a directory: " + path);
    tolva_core::config::set_project_root_env(path);
    std::error_code ec;
    fs::path root = fs::canonical(path, ec);
    if (ec) {
      throw base::Error("Failed to canonicalize path: " + base::os_error_text(ec.value()));
    }

    persist_project(*ctx.state.config, root);
    return path_text(root);
  }));

  // Read from the file, not from memory. Folders that are gone are left out here but kept in the
  // file: a drive that is not mounted now may be back tomorrow.
  table.add(ipc::async("known_projects", [](ipc::Context&) {
    Config config = Config::load(Config::global_config_path());
    std::vector<std::string> out;
    for (const auto& p : config.known_projects) {
      if (is_folder(p)) out.push_back(path_text(p));
    }
    return out;
  }));

  table.add(ipc::sync("get_current_project", [](ipc::Context&) {
    return path_text(tolva_core::config::get_project_root());
  }));

  table.add(ipc::sync("get_project_hints", [](ipc::Context&) {
    fs::path root = tolva_core::config::get_project_root();
    ProjectHints hints;
    for (std::string_view name : kReadmeNames) {
      std::error_code ec;
      if (fs::is_regular_file(root / name, ec)) {
        hints.has_readme = true;
        break;
      }
    }
    hints.has_src = is_folder(root / "src");
    return hints;
  }));

  table.add(ipc::sync("home_dir", [](ipc::Context&) -> std::optional<std::string> {
    auto home = base::home_dir();
    if (!home) return std::nullopt;
    return path_text(*home);
  }));
}

}  // namespace tolva_desktop::commands
