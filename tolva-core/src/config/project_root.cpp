#include "tolva-core/src/config/project_root.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "tolva-core/src/config/config.hpp"
#include "tolva-core/src/worktree/layout.hpp"

namespace tolva_core::config {
namespace fs = std::filesystem;

namespace {

// Empty at start; once set it is only ever replaced. The lock is held just to copy or store.
struct ProjectRootOverride {
  std::shared_mutex lock;
  std::optional<fs::path> path;
};
ProjectRootOverride PROJECT_ROOT_OVERRIDE;

constexpr std::array<std::string_view, 8> kMarkers = {
    ".git",   "package.json", "Cargo.toml",   "pyproject.toml",
    "go.mod", "pom.xml",      "build.gradle", ".tolva",
};

// The application keeps its own state in ~/.tolva; that folder says nothing about a project.
std::optional<fs::path> own_tolva_folder() {
  try {
    return base::canonical_or_same(worktree::tolva_home());
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// An entry of that name, of any kind; a symbolic link only when its target exists.
bool has_entry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool has_marker(const fs::path& folder, const std::optional<fs::path>& own_tolva) {
  for (std::string_view marker : kMarkers) {
    fs::path entry = folder / marker;
    if (!has_entry(entry)) continue;
    if (marker == ".tolva" && own_tolva && base::canonical_or_same(entry) == *own_tolva) continue;
    return true;
  }
  return false;
}

}  // namespace

fs::path get_project_root(const std::optional<fs::path>& explicit_path) {
  {
    std::shared_lock read(PROJECT_ROOT_OVERRIDE.lock);
    if (PROJECT_ROOT_OVERRIDE.path) return *PROJECT_ROOT_OVERRIDE.path;
  }
  if (explicit_path) return base::canonical_or_same(*explicit_path);
  try {
    Config config = Config::load();
    if (config.project_root) return base::canonical_or_same(*config.project_root);
  } catch (const std::exception&) {
    // A configuration that does not load only means there is no stored choice to use.
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  if (auto found = detect_project_root(cwd)) return *found;
  return cwd;
}

std::optional<fs::path> detect_project_root(const fs::path& start) {
  fs::path folder = start;
  std::error_code ec;
  if (fs::is_regular_file(start, ec)) {
    folder = start.parent_path();
    if (folder.empty()) folder = ".";
  }
  folder = base::canonical_or_same(folder);
  auto own_tolva = own_tolva_folder();
  while (true) {
    if (has_marker(folder, own_tolva)) return folder;
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

void set_project_root_env(const fs::path& path) {
  fs::path root = base::canonical_or_same(path);
  std::unique_lock write(PROJECT_ROOT_OVERRIDE.lock);
  PROJECT_ROOT_OVERRIDE.path = std::move(root);
}

bool set_project_root_env_if_unset(const fs::path& path) {
  fs::path root = base::canonical_or_same(path);
  std::unique_lock write(PROJECT_ROOT_OVERRIDE.lock);
  if (PROJECT_ROOT_OVERRIDE.path) return false;
  PROJECT_ROOT_OVERRIDE.path = std::move(root);
  return true;
}

}  // namespace tolva_core::config
