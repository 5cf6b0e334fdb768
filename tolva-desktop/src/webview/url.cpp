#include "tolva-desktop/src/webview/url.hpp"

#include <cctype>

namespace tolva_desktop::webview {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (starts_with_nocase(url, scheme) && url.size() > scheme.size()) {
      // No control characters or blanks: they have no place in a link and could confuse the
      // program that opens it.
      for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace tolva_desktop::webview
