/*
 * Works out where the web view's storage and cache go, and closes those folders to other users.
 * web_data_dirs gives a result only when both bases are known, and make_web_data_private then puts
 * the two trees through the same steps.
 */
#include "tolva-desktop/src/webview/web_data.hpp"

#include <cstdlib>
#include <system_error>

#include "base/src/files.hpp"

namespace tolva_desktop::webview {

namespace {

constexpr const char* kAppId = "com.quorlin.tolva-desktop";

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return std::filesystem::path(value);
  if (auto home = base::home_dir()) return *home / under_home;
  return std::nullopt;
}

void make_private(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  base::create_private_dirs(dir);
  // symlink_status looks at the entry itself, since fs::permissions would follow a link and change
  // its target.
  for (const fs::path& folder : {dir.parent_path(), dir}) {
    if (fs::is_directory(fs::symlink_status(folder, ec))) {
      fs::permissions(folder, fs::perms::owner_all, ec);
    }
  }
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate code keeps one entry's failure from ending the walk, which stops on `ec`.
    std::error_code step;
    fs::file_status status = it->symlink_status(step);
    if (step) continue;
    if (fs::is_directory(status)) {
      // Done before the iterator advances into the folder, so a folder its owner could not read
      // becomes readable in time.
      fs::permissions(it->path(), fs::perms::owner_all, step);
    } else if (fs::is_regular_file(status)) {
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, step);
    }
  }
}

}  // namespace

void make_web_data_private(const WebDataDirs& dirs) {
  make_private(dirs.data);
  make_private(dirs.cache);
}

std::optional<WebDataDirs> web_data_dirs() {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  return WebDataDirs{*data / kAppId / "webview", *cache / kAppId / "webview"};
}

}  // namespace tolva_desktop::webview
