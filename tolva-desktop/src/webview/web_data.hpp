#pragma once
// Where the web view keeps the page's local storage and its cache.

#include <filesystem>
#include <optional>

namespace tolva_desktop::webview {

struct WebDataDirs {
  std::filesystem::path data;   // $XDG_DATA_HOME (else ~/.local/share)/<app id>/webview
  std::filesystem::path cache;  // $XDG_CACHE_HOME (else ~/.cache)/<app id>/webview
};

// The folders of the app's own, so the page's preferences survive a restart and are not shared
// with another WebKit program; none when there is no home folder.
std::optional<WebDataDirs> web_data_dirs();

// Makes both folders private before the web view writes there: each is created when missing,
// it and the app's folder above it are made 0700, and what an earlier run left inside gets 0700
// for folders and 0600 for files (symbolic links are left alone). Local storage holds the goals
// and agent commands the user typed. Best effort: a step that fails leaves that entry as it was.
void make_web_data_private(const WebDataDirs& dirs);

}  // namespace tolva_desktop::webview
