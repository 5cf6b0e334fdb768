#include "tolva-desktop/src/shell/web_data.hpp"

#include <cstdlib>

#include "base/src/files.hpp"

namespace tolva_desktop::shell {

namespace {

constexpr const char* kAppId = "com.quorlin.tolva-desktop";

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* under_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return std::filesystem::path(value);
  if (auto home = base::home_dir()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<WebDataDirs> web_data_dirs() {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) return std::nullopt;
  return WebDataDirs{*data / kAppId / "webview", *cache / kAppId / "webview"};
}

}  // namespace tolva_desktop::shell
