#pragma once
// Which links the page may hand to the user's browser.

#include <string_view>

namespace tolva_desktop::webview {

// True for an http or https URL with something after the scheme; the scheme is matched without
// regard to case. Everything else (file:, javascript:, custom schemes, plain text) is refused.
bool is_openable_url(std::string_view url);

}  // namespace tolva_desktop::webview
