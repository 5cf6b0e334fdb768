/*
 * Finds the embedded file for a request path, using a map from path to bytes and MIME type that is
 * built on the first lookup.
 */
#include "tolva-desktop/src/webview/assets.hpp"

#include <map>
#include <string>

namespace tolva_desktop::webview {
namespace {

const std::map<std::string, AssetView, std::less<>>& asset_index() {
  // Never freed, so the pointers find_asset() hands out stay valid until the process exits.
  static const auto* index = [] {
    auto* m = new std::map<std::string, AssetView, std::less<>>();
    for (const auto& a : embedded_assets()) {
      m->emplace(a.path, AssetView{a.mime, {embedded_asset_bytes() + a.offset, a.size}});
    }
    return m;
  }();
  return *index;
}

}  // namespace

const AssetView* find_asset(std::string_view request_path) {
  const auto& index = asset_index();
  std::string_view path = request_path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // "/assets/x.js?v=1" is looked up as "assets/x.js".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "index.html";
  if (auto it = index.find(path); it != index.end()) return &it->second;
  if (auto it = index.find(std::string_view("index.html")); it != index.end()) return &it->second;
  return nullptr;
}

}  // namespace tolva_desktop::webview
