#pragma once
// The tolva:// scheme: the page's embedded assets served to the web view.

#include <webkit2/webkit2.h>

#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::window {

// Registers tolva:// on `context` as a secure, CORS-enabled scheme whose requests `host` answers
// with its assets. `host` outlives the context.
void register_asset_scheme(WebKitWebContext* context, WindowHost& host);

}  // namespace tolva_desktop::window
