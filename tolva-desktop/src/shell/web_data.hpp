#pragma once
// Where the web view keeps the page's local storage and its cache.

#include <filesystem>
#include <optional>

namespace tolva_desktop::shell {

struct WebDataDirs {
  std::filesystem::path data;   // $XDG_DATA_HOME (else ~/.local/share)/<app id>/webview
  std::filesystem::path cache;  // $XDG_CACHE_HOME (else ~/.cache)/<app id>/webview
};

// The folders of the app's own, so the page's preferences survive a restart and are not shared
// with another WebKit program; none when there is no home folder.
std::optional<WebDataDirs> web_data_dirs();

}  // namespace tolva_desktop::shell
