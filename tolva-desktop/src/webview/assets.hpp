#pragma once
// The page's files, compressed with gzip and linked into the executable at build time.

#include <cstddef>
#include <span>
#include <string_view>

#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::webview {

// One file of the built page: its path relative to the page's root, its MIME type, and where its
// gzip bytes lie in the embedded blob.
struct EmbeddedAsset {
  const char* path;
  const char* mime;
  size_t offset;
  size_t size;
};

// Defined by the generated source.
std::span<const EmbeddedAsset> embedded_assets();
const unsigned char* embedded_asset_bytes();

using window::AssetView;

// The asset serving the path of a tolva:// request ("/", "/index.html", "/assets/x.js"). An
// unknown path serves index.html, so a route of the page reloads into the page.
const AssetView* find_asset(std::string_view request_path);

}  // namespace tolva_desktop::webview
